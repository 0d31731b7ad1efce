# Cross-builds the station for Windows (64-bit) with Debian's MinGW-w64 compilers (posix thread
# model, as the Qt they link against) and the Qt for Windows that scripts/windows/build-qt.sh
# builds. ORVANE_WINDOWS_QT (a cache variable or the environment) names that Qt's install prefix.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ORVANE_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ORVANE_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVANE_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVANE_MINGW}-windres)

if(NOT ORVANE_WINDOWS_QT)
  set(ORVANE_WINDOWS_QT "$ENV{ORVANE_WINDOWS_QT}")
endif()
if(NOT ORVANE_WINDOWS_QT)
  set(ORVANE_WINDOWS_QT /var/cache/orvane/qt-5.15.8-mingw64/install)
endif()
set(ORVANE_WINDOWS_QT "${ORVANE_WINDOWS_QT}" CACHE PATH "Install prefix of the Qt for Windows")
# try_compile projects see the same Qt.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVANE_WINDOWS_QT)

# Libraries and CMake packages come from MinGW's and that Qt's folders only, never from the
# build machine's; programs (Qt's moc, uic and rcc are Linux programs there) from anywhere.
set(CMAKE_FIND_ROOT_PATH /usr/${ORVANE_MINGW} ${ORVANE_WINDOWS_QT})
set(CMAKE_PREFIX_PATH ${ORVANE_WINDOWS_QT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The tests run as Windows programs under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/windows/wine-run.sh)

#!/usr/bin/env bash
# Runs one Windows program of the build under Wine: the tests' emulator (CMake's
# CMAKE_CROSSCOMPILING_EMULATOR) and the package check. The Wine prefix is private to the build
# (ORVANE_WINEPREFIX, else ./wineprefix), so that nothing outside it changes; Qt's and MinGW's
# DLLs are found through WINEPATH, Qt's plugins through the prefix Qt was built with.
# A QtTest program writes its report to a file (Wine does not always pass a Windows console
# program's output on to a pipe), which is printed afterwards: set ORVANE_WINE_QTEST=0 for a
# program that is not a QtTest one.
set -u
exe=${1:?usage: wine-run.sh PROGRAM.exe [ARGUMENTS...]}
shift
qt=${ORVANE_WINDOWS_QT:-/var/cache/orvane/qt-5.15.8-mingw64/install}
export WINEPREFIX=${ORVANE_WINEPREFIX:-$PWD/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installers when the prefix is created.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

mingw_dirs=()
for dir in /usr/lib/gcc/x86_64-w64-mingw32/*-posix /usr/x86_64-w64-mingw32/lib; do
  [ -d "$dir" ] && mingw_dirs+=("$dir")
done
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
path="$(windows_path "$qt/bin")"
for dir in "${mingw_dirs[@]}"; do path="$path;$(windows_path "$dir")"; done
export WINEPATH="$path"

# Wine does not hand the QT_* variables of the Linux side on to Windows programs, but it gives
# every program of the prefix the user's environment from its registry: the platform goes there.
# Qt's plugins too, for the programs the tests copy out of the build.
wine reg add 'HKCU\Environment' /v QT_PLUGIN_PATH /d "$(windows_path "$qt/plugins")" /f >/dev/null 2>&1
if [ -n "${QT_QPA_PLATFORM:-}" ]; then
  wine reg add 'HKCU\Environment' /v QT_QPA_PLATFORM /d "$QT_QPA_PLATFORM" /f >/dev/null 2>&1
else
  wine reg delete 'HKCU\Environment' /v QT_QPA_PLATFORM /f >/dev/null 2>&1
fi

# The program's own output goes to a file too, printed after the report: every Windows process
# it starts inherits its output, and one that outlives it (Wine leaves a process stuck in its start
# when the process starting it is killed) would otherwise keep the caller's pipe open for good.
if [ "${ORVANE_WINE_QTEST:-1}" = 1 ]; then
  report=$(mktemp "${TMPDIR:-/tmp}/orvane-wine-report.XXXXXX")
  output=$(mktemp "${TMPDIR:-/tmp}/orvane-wine-output.XXXXXX")
  wine "$exe" "$@" -o "$(windows_path "$report"),txt" </dev/null >"$output" 2>&1
  status=$?
  cat "$output" >&2
  cat "$report"
  rm -f "$report" "$output"
  exit "$status"
fi
exec wine "$exe" "$@"

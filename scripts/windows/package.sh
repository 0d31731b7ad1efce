#!/usr/bin/env bash
# Lays out the Windows package of the station and zips it: orvane.exe, the Qt and MinGW runtime
# DLLs it loads, the Windows platform plugin and styles, the sample config.ini, the sound file of
# the microphone test, and an empty bin\ for the station's own ADB.exe. Unzipped into any folder
# of a Windows PC, orvane.exe starts.
set -euo pipefail
build=${1:?usage: package.sh WINDOWS-BUILD-DIR QT-PREFIX OUT.zip}
qt=${2:?usage: package.sh WINDOWS-BUILD-DIR QT-PREFIX OUT.zip}
out=$(realpath -m "${3:?usage: package.sh WINDOWS-BUILD-DIR QT-PREFIX OUT.zip}")
root=$(cd "$(dirname "$0")/../.." && pwd)
mingw=x86_64-w64-mingw32

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage="$work/orvane"
mkdir -p "$stage/platforms" "$stage/styles" "$stage/bin" "$stage/SoundFile"

cp "$build/bin/orvane.exe" "$stage/"
for dll in Qt5Core Qt5Gui Qt5Widgets; do cp "$qt/bin/$dll.dll" "$stage/"; done
cp "$qt/plugins/platforms/qwindows.dll" "$stage/platforms/"
cp "$qt/plugins/styles/qwindowsvistastyle.dll" "$stage/styles/"
# MinGW's C++ runtime, which the Qt DLLs and the tool share.
runtime_dir=$(dirname "$($mingw-g++-posix -print-file-name=libstdc++-6.dll)")
for dll in libstdc++-6.dll libgcc_s_seh-1.dll; do cp "$runtime_dir/$dll" "$stage/"; done
cp "$($mingw-g++-posix -print-file-name=libwinpthread-1.dll)" "$stage/" 2>/dev/null ||
  cp "/usr/$mingw/lib/libwinpthread-1.dll" "$stage/"
find "$stage" -name '*.exe' -o -name '*.dll' | xargs "$mingw-strip" --strip-unneeded

# Texts for Notepad on the station: CR LF line ends.
sed 's/$/\r/' "$root/station/config.ini" >"$stage/config.ini"
printf '%s\r\n' \
  "Put the station's own adb here: ADB.exe together with its DLLs" \
  "(AdbWinApi.dll and AdbWinUsbApi.dll). Orvane starts bin\\ADB.exe beside orvane.exe." \
  >"$stage/bin/README.txt"
sox -n -r 16000 -c 1 -b 16 "$stage/SoundFile/rectest_400hz.wav" synth 3 sine 400 vol 0.5

mkdir -p "$(dirname "$out")"
rm -f "$out"
(cd "$work" && zip -q -r -X "$out" orvane)
echo "Windows package: $out ($(du -h "$out" | cut -f1))"

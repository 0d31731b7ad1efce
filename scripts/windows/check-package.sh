#!/usr/bin/env bash
# Checks the Windows package as a station would get it: orvane.exe is a GUI-subsystem program,
# and unzipped into a folder named with Chinese characters and a blank, with nothing else on
# the path, it starts under Wine (on a private Xvfb display, with the real Windows platform
# plugin) and polls bin\ADB.exe: every DLL and plugin it loads is in the zip, and the program
# folder survives its name. Optionally writes a screenshot of the window.
set -euo pipefail
zip=$(realpath "${1:?usage: check-package.sh orvane-win64.zip FAKE-ADB.exe [SCREENSHOT.png]}")
fake=$(realpath "${2:?usage: check-package.sh orvane-win64.zip FAKE-ADB.exe [SCREENSHOT.png]}")
shot=${3:-}
mingw=x86_64-w64-mingw32

work=$(mktemp -d)
export WINEPREFIX="$work/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
cleanup() {
  wineserver -k 2>/dev/null || true
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

unzip -q "$zip" -d "$work/unpacked"
folder="$work/站 一"
mv "$work/unpacked/orvane" "$folder"
headers=$("$mingw-objdump" -p "$folder/orvane.exe")
grep -q 'Subsystem.*(Windows GUI)' <<<"$headers" ||
  { echo "orvane.exe is not a GUI-subsystem program" >&2; exit 1; }

cp "$fake" "$folder/bin/ADB.exe"
export FAKE_ADB_DIR="$work/fake"
mkdir -p "$FAKE_ADB_DIR"
printf 'List of devices attached\nSPK0\tdevice\n\n' >"$FAKE_ADB_DIR/devices"

display=:$((90 + RANDOM % 9))
Xvfb "$display" -screen 0 1280x800x24 >/dev/null 2>&1 &
xvfb_pid=$!
export DISPLAY=$display
unset WINEPATH QT_PLUGIN_PATH QT_QPA_PLATFORM
wineboot -i >/dev/null 2>&1 || true
(cd "$work" && wine "$folder/orvane.exe" >"$work/orvane.log" 2>&1) &

for _ in $(seq 120); do
  grep -qP '^devices\t-l$' "$FAKE_ADB_DIR/calls" 2>/dev/null && break
  sleep 0.5
done
if ! grep -qP '^devices\t-l$' "$FAKE_ADB_DIR/calls" 2>/dev/null; then
  echo "orvane.exe did not start from the unzipped package and poll bin\\ADB.exe" >&2
  cat "$work/orvane.log" >&2
  exit 1
fi
[ -f "$folder/orvane.lock" ] || { echo "no orvane.lock in the program folder" >&2; exit 1; }
if [ -n "$shot" ]; then
  sleep 3 # the label follows the first polls
  xwd -root -display "$display" -silent | convert xwd:- -trim +repage "$shot"
fi
echo "Package check passed: orvane.exe (GUI subsystem) started from \"站 一\" and polled bin\\ADB.exe."

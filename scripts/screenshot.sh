#!/usr/bin/env bash
# Makes the documentation's pictures of the real window under Xvfb: the window at start-up, and a
# finished full run against the simulated speaker (its WIFI test made to fail). Needs xdotool,
# imagemagick and a CJK font (fonts-wqy-zenhei) besides what `make run` installs.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/docs"
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT

export DISPLAY=:97
Xvfb :97 -screen 0 1100x640x24 >/dev/null 2>&1 &
sleep 1

shot() { # window id, file
  import -window "$1" "$2"
}

station="$work/station"
ORVANE_ADB_PORT=5139 "$root/scripts/make-station.sh" "$build" "$station" >/dev/null
ORVANE_SIM_FAIL=wifi "$root/scripts/run-station.sh" "$build" "$station" >"$work/run.log" 2>&1 &
win=""
for _ in $(seq 100); do
  win=$(xdotool search --name 'Orvane-V0.2.2' 2>/dev/null | head -n1) && [ -n "$win" ] && break
  sleep 0.2
done
sleep 2 # the first polls: the label shows the connected speaker
shot "$win" "$out/station-window.png"

# Popups off, then "测试所有"; the run against the simulated speaker takes some seconds.
xdotool mousemove --window "$win" 602 24 click 1
xdotool mousemove --window "$win" 374 35 click 1
sleep 20
shot "$win" "$out/full-run-simulator.png"
xdotool windowclose "$win" 2>/dev/null || xdotool key --window "$win" alt+F4
sleep 2

# The same run against the scripted fake adb of the tests.
fake="$work/fake-station"
"$root/scripts/make-station.sh" "$build" "$fake" >/dev/null
cp "$build/tools/fake-adb/fake-adb" "$fake/bin/adb"
export FAKE_ADB_DIR="$work/fake"
mkdir -p "$FAKE_ADB_DIR"
printf 'List of devices attached\nFAKE0001\tdevice\n\n' >"$FAKE_ADB_DIR/devices"
cat >"$FAKE_ADB_DIR/script" <<'SCRIPT'
when shell fa version
  line firmware 2.4.1
  line [OK] version
when shell fa speaker 1000
  line loopback 82.4dB
  line [OK] speaker
when shell fa mic*
  line mic0 400Hz -31.8dB
  line mic3 400Hz -71.4dB
  line [NG] mic
when shell fa wifi scan
  line rssi -41dBm
  line [OK] wifi
when shell fa bt scan
  line hci0 up
  line [OK] bt
SCRIPT
(cd "$fake" && ./orvane) >/dev/null 2>&1 &
win=""
for _ in $(seq 100); do
  win=$(xdotool search --name 'Orvane-V0.2.2' 2>/dev/null | head -n1) && [ -n "$win" ] && break
  sleep 0.2
done
sleep 2
xdotool mousemove --window "$win" 602 24 click 1
xdotool mousemove --window "$win" 374 35 click 1
sleep 8
shot "$win" "$out/full-run-fake-adb.png"
xdotool windowclose "$win" 2>/dev/null || true
sleep 1
echo "Pictures written to $out"

#!/usr/bin/env bash
# Makes the README's pictures of the board from a real `make line` session: the line started by
# scripts/run-line.sh on an Xvfb display of this script's own, two full runs made in the station
# window on the simulated speaker (the first with its WIFI test made to fail, the second passing:
# a retest), then each page of the board taken by headless Chromium. Needs xdotool besides what
# `make line` installs, and the build of `make line` (make line-programs).
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/docs"
listen=127.0.0.1:8471
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

export DISPLAY=:96
Xvfb :96 -screen 0 1100x640x24 >/dev/null 2>&1 &
sleep 1

ORVANE_BOARD_LISTEN=$listen ORVANE_ADB_PORT=5140 "$root/scripts/run-line.sh" "$build" \
  >"$work/line.log" 2>&1 &
win=""
for _ in $(seq 300); do
  win=$(xdotool search --name 'Orvane-V0.2.2' 2>/dev/null | head -n1) && [ -n "$win" ] && break
  sleep 0.2
done
[ -n "$win" ] || { cat "$work/line.log"; exit 1; }
sleep 3 # the first polls: the window sees the connected speaker

# Popups off, then "测试所有", once failing and once passing.
xdotool mousemove --window "$win" 602 24 click 1
echo wifi >"$build/line/speaker-sim/data/fail"
xdotool mousemove --window "$win" 374 35 click 1
sleep 25
: >"$build/line/speaker-sim/data/fail"
xdotool mousemove --window "$win" 374 35 click 1
sleep 25

serial=$(psql -X -A -t -h "$build/line/pg" -p 5432 -U orvane -d orvane \
  -c "SELECT serial FROM runs ORDER BY started_at LIMIT 1")
[ -n "$serial" ] || { echo "no run reached the line's database" >&2; cat "$work/line.log"; exit 1; }
station=$(psql -X -A -t -h "$build/line/pg" -p 5432 -U orvane -d orvane \
  -c "SELECT station FROM runs ORDER BY started_at LIMIT 1")

shot() { # page, file
  chromium --headless=new --no-sandbox --disable-gpu --hide-scrollbars --window-size=1280,860 \
    --virtual-time-budget=6000 --screenshot="$work/shot.png" "http://$listen/$1" \
    >/dev/null 2>&1
  mv "$work/shot.png" "$out/$2"
}
enc() { python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1"; }
shot "" board-line.png
shot "yield.html" board-yield.png
shot "failures.html" board-failures.png
shot "unit.html?serial=$(enc "$serial")" board-unit.png
shot "station.html?name=$(enc "$station")" board-station.png

xdotool windowclose "$win" 2>/dev/null || xdotool key --window "$win" alt+F4
wait %2 2>/dev/null || true
echo "Pictures written to $out (board-*.png)"

#!/usr/bin/env bash
# Starts the station: a simulated speaker connected through the station's own adb server,
# then the tool. When the window closes, the simulator and that adb server stop too.
# With a real speaker attached by USB, the station's adb server sees it as well.
set -uo pipefail
build=${1:?usage: run-station.sh BUILD-DIR STATION-DIR}
station=$(cd "${2:?usage: run-station.sh BUILD-DIR STATION-DIR}" && pwd)
sim="$build/tools/speaker-sim/speaker-sim"
adb="$station/bin/adb"
simdir="$(cd "$station/.." && pwd)/speaker-sim"
mkdir -p "$simdir"

cleanup() {
  [ -n "${sim_pid:-}" ] && kill "$sim_pid" 2>/dev/null
  "$adb" kill-server >/dev/null 2>&1
}
trap cleanup EXIT

if [ -z "${ORVANE_NO_SIMULATOR:-}" ]; then
  "$sim" --port 0 --data "$simdir/data" --log "$simdir/speaker.log" \
    ${ORVANE_SIM_FAIL:+--fail "$ORVANE_SIM_FAIL"} >"$simdir/port" &
  sim_pid=$!
  for _ in $(seq 50); do [ -s "$simdir/port" ] && break; sleep 0.1; done
  port=$(head -n1 "$simdir/port")
  "$adb" start-server >/dev/null 2>&1
  "$adb" connect "127.0.0.1:$port"
  echo "Simulated speaker on 127.0.0.1:$port; its log: $simdir/speaker.log"
  echo "To make a test print [NG], put its name (version, speaker, mic, wifi, bt, led, digits, keys)"
  echo "on a line of $simdir/data/fail."
fi

cd "$station"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  ./orvane
else
  echo "No display here: running the window under Xvfb (xvfb-run)."
  xvfb-run -a -s "-screen 0 1280x800x24" ./orvane
fi

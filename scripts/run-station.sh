#!/usr/bin/env bash
# Starts the station: a simulated speaker connected through the station's own adb server,
# then the tool. When the window closes, or Ctrl+C is pressed in this terminal, the tool ends as
# closing its window does, and the simulator, that adb server and the Xvfb display (if one was
# started) stop too. With a real speaker attached by USB, the station's adb server sees it as well.
#
# Without a display the window runs on an Xvfb display of its own, in a session of its own so
# that Ctrl+C reaches the tool but not the display it draws on; the script says which display it
# is and how to look at it.
set -uo pipefail
build=${1:?usage: run-station.sh BUILD-DIR STATION-DIR}
station=$(cd "${2:?usage: run-station.sh BUILD-DIR STATION-DIR}" && pwd)
sim="$build/tools/speaker-sim/speaker-sim"
adb="$station/bin/adb"
# The simulator's folder, the display's files and the runtime folder lie beside the station
# folder: build/ for `make run`, build/line/ for `make line`.
beside="$(cd "$station/.." && pwd)"
simdir="$beside/speaker-sim"
mkdir -p "$simdir"

# Qt wants a private runtime folder; without one it warns at every start.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  export XDG_RUNTIME_DIR="$beside/runtime"
  mkdir -p "$XDG_RUNTIME_DIR"
  chmod 0700 "$XDG_RUNTIME_DIR"
fi

cleanup() {
  trap '' INT
  [ -n "${sim_pid:-}" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  "$adb" kill-server >/dev/null 2>&1
  if [ -n "${xvfb_pid:-}" ]; then
    kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  fi
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 143' TERM
trap 'exit 130' INT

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

# A display of its own: Xvfb picks a free number and writes it to the pipe; only holders of the
# cookie in $xdir/Xauthority may connect.
start_xvfb() {
  xdir="$beside/xvfb"
  rm -rf "$xdir"
  mkdir -p "$xdir"
  chmod 0700 "$xdir"
  export XAUTHORITY="$xdir/Xauthority"
  local cookie
  cookie=$(mcookie 2>/dev/null || od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  # The server takes every cookie in its file, whatever display it names.
  : >"$XAUTHORITY"
  xauth -q -f "$XAUTHORITY" add :0 . "$cookie"
  mkfifo "$xdir/displayfd"
  setsid Xvfb -displayfd 3 -auth "$XAUTHORITY" -nolisten tcp -screen 0 1280x800x24 \
    3>"$xdir/displayfd" >"$xdir/xvfb.log" 2>&1 &
  xvfb_pid=$!
  local number=""
  read -r -t 30 number <"$xdir/displayfd"
  if [ -z "$number" ]; then
    echo "Xvfb did not start; its log: $xdir/xvfb.log" >&2
    return 1
  fi
  export DISPLAY=":$number"
  xauth -q -f "$XAUTHORITY" add "$DISPLAY" . "$cookie"
  local see="XAUTHORITY=$XAUTHORITY"
  echo "No display here: the window is on the Xvfb display $DISPLAY (1280x800)."
  if command -v import >/dev/null; then
    echo "  A picture of it: $see import -display $DISPLAY -window root window.png"
  elif command -v xwd >/dev/null; then
    echo "  A picture of it: $see xwd -root -display $DISPLAY -out window.xwd"
  else
    echo "  A picture of it: apt-get install imagemagick, then"
    echo "    $see import -display $DISPLAY -window root window.png"
  fi
  if command -v x11vnc >/dev/null; then
    echo "  To watch and use it: $see x11vnc -display $DISPLAY -localhost -nopw -once,"
    echo "    then a VNC viewer on localhost:5900 (through an ssh tunnel from another machine)"
  else
    echo "  To watch and use it: apt-get install x11vnc, then"
    echo "    $see x11vnc -display $DISPLAY -localhost -nopw -once"
  fi
}

cd "$station" || exit 1
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  start_xvfb || exit 1
  echo "To end: press Ctrl+C here."
else
  echo "To end: close the window, or press Ctrl+C here."
fi
# Ctrl+C reaches the tool itself, which closes as its window does; this script then goes on to
# stop what it started.
trap : INT
./orvane

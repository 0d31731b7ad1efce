#!/usr/bin/env bash
# The whole line on one machine: a private PostgreSQL cluster, the collector on a drop folder, the
# board on http://127.0.0.1:8470/ and the station window on the simulated speaker, forwarding its
# finished records and its heartbeat to that folder, all in BUILD/line/ (made afresh each time). When the window closes, or Ctrl+C is pressed in this
# terminal, the collector is given a moment to load what the station sent, the three views print
# the runs just made, and everything started here stops.
#
# Ctrl+C goes to every process of the terminal's foreground group: the collector runs in a session
# of its own so that it is still there to load the station's last records, and PostgreSQL's pg_ctl
# puts the server in one of its own.
set -uo pipefail
build=$(cd "${1:?usage: run-line.sh BUILD-DIR}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
line="$build/line"
pg="$line/pg"
drop="$line/drop"
station="$line/station"

cleanup() {
  trap '' INT
  for pid in ${collector_pid:-} ${board_pid:-}; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  "$root/scripts/pg-cluster.sh" stop "$pg"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 143' TERM
trap 'exit 130' INT

"$root/scripts/pg-cluster.sh" stop "$pg" 2>/dev/null
rm -rf "$line"
mkdir -p "$drop"
"$root/scripts/pg-cluster.sh" start "$pg" || exit 1
export $("$root/scripts/pg-cluster.sh" env "$pg")
psql -X -q -c "CREATE DATABASE orvane" -c "CREATE ROLE orvane_loader LOGIN" \
  -c "CREATE ROLE orvane_board LOGIN" || exit 1
export PGDATABASE=orvane
# The schema by its owner; the collector loads as orvane_loader, which may not change it, and the
# board reads as orvane_board, which may only read.
"$build/collector/orvane-collector" migrate 2>"$line/migrate.log" || { cat "$line/migrate.log"; exit 1; }
echo "PostgreSQL: database orvane on the socket in $pg"

PGUSER=orvane_loader setsid "$build/collector/orvane-collector" serve --drop "$drop" \
  >"$line/collector.log" 2>&1 &
collector_pid=$!
echo "Collector: loading $drop (its log: $line/collector.log)"

board_listen=${ORVANE_BOARD_LISTEN:-127.0.0.1:8470}
PGUSER=orvane_board setsid "$build/board/orvane-board" --listen "$board_listen" \
  >"$line/board.log" 2>&1 &
board_pid=$!
# Up once it answers on its port; a board that ended at once (the port taken, say) says why.
for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/${board_listen%:*}/${board_listen##*:}") 2>/dev/null && break
  kill -0 "$board_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$board_pid" 2>/dev/null; then
  echo "Board: http://$board_listen/ (its log: $line/board.log)"
else
  echo "The board did not start:" >&2
  cat "$line/board.log" >&2
  board_pid=""
fi

ORVANE_ADB_PORT=${ORVANE_ADB_PORT:-5138} "$root/scripts/make-station.sh" "$build" "$station" >/dev/null
cat >>"$station/config.ini" <<INI

[Station]
Name=LINE-DEMO-ST1
Line=DEMO

[Upload]
Folder=$drop
INI
echo "Station: $station, forwarding to $drop"
# While the station runs, Ctrl+C ends it and the views still print; once it has ended, Ctrl+C
# skips them.
trap : INT
"$root/scripts/run-station.sh" "$build" "$station"
trap 'exit 130' INT

# What the station sent before it closed, loaded: no record left waiting in the drop folder.
for _ in $(seq 100); do
  waiting=$(find "$drop" -path "$drop/loaded" -prune -o -path "$drop/rejected" -prune -o \
    -path "$drop/conflicts" -prune -o -path "$drop/.claimed" -prune -o -name '*.json' -type f \
    -print | wc -l)
  claimed=$(find "$drop/.claimed" -type f 2>/dev/null | wc -l)
  [ "$waiting" -eq 0 ] && [ "$claimed" -eq 0 ] && break
  sleep 0.2
done
sent=$(find "$drop/loaded" -name '*.json' -type f 2>/dev/null | wc -l)
echo
echo "The line's database: $sent records loaded"
query() {
  echo
  echo "$1"
  psql -X -P pager=off -c "$2"
}
query "unit_history (every run of a serial, with its attempt number across all stations):" \
  "SELECT serial, attempt, started_at, station, line, kind, verdict, failed_tests
     FROM unit_history ORDER BY serial, attempt"
query "first_pass_yield (per station, line and day):" \
  "SELECT * FROM first_pass_yield ORDER BY station, line, day"
query "test_failures (per day, test and reason: failures and their share of the day's):" \
  "SELECT * FROM test_failures ORDER BY day, failures DESC, test_name"

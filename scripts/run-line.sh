#!/usr/bin/env bash
# The whole line on one machine: a private PostgreSQL cluster, the collector on a drop folder and
# the station window on the simulated speaker, forwarding its finished records to that folder,
# all in BUILD/line/ (made afresh each time). When the window closes, or Ctrl+C is pressed in this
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
  if [ -n "${collector_pid:-}" ]; then
    kill "$collector_pid" 2>/dev/null
    wait "$collector_pid" 2>/dev/null
  fi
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
psql -X -q -c "CREATE DATABASE orvane" -c "CREATE ROLE orvane_loader LOGIN" || exit 1
export PGDATABASE=orvane
# The schema by its owner; the collector loads as orvane_loader, which may not change it.
"$build/collector/orvane-collector" migrate 2>"$line/migrate.log" || { cat "$line/migrate.log"; exit 1; }
echo "PostgreSQL: database orvane on the socket in $pg"

PGUSER=orvane_loader setsid "$build/collector/orvane-collector" serve --drop "$drop" \
  >"$line/collector.log" 2>&1 &
collector_pid=$!
echo "Collector: loading $drop (its log: $line/collector.log)"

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

#!/usr/bin/env bash
# Lays out a station folder: the tool, config.ini, bin/adb and SoundFile/, as on a line PC.
# An existing config.ini is kept: it holds the operator's plan.
set -euo pipefail
build=${1:?usage: make-station.sh BUILD-DIR STATION-DIR}
station=${2:?usage: make-station.sh BUILD-DIR STATION-DIR}
root=$(cd "$(dirname "$0")/.." && pwd)
adb_port=${ORVANE_ADB_PORT:-5137}

mkdir -p "$station/bin" "$station/SoundFile"
cp "$build/orvane" "$station/orvane"
[ -f "$station/config.ini" ] || cp "$root/station/config.ini" "$station/config.ini"

# A 400 Hz tone for the microphone test, made here rather than downloaded.
wav="$station/SoundFile/rectest_400hz.wav"
[ -f "$wav" ] || sox -n -r 16000 -c 1 -b 16 "$wav" synth 3 sine 400 vol 0.5

# Debian's adb, on a server port of the station's own, so that it never disturbs another
# adb server on this machine.
adb=$(command -v adb)
cat >"$station/bin/adb" <<ADB
#!/bin/sh
exec $adb -P $adb_port "\$@"
ADB
chmod +x "$station/bin/adb"
echo "Station folder ready: $station"

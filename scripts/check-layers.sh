#!/bin/sh
# The station's folders are layers that point one way: a file includes headers of its own folder
# and of the layers below it, never of a layer above it nor of a folder beside it.
#
#   app/            the window and the entry point
#   runs/           the run bodies and the runner threads
#   device/ plan/   adb and the speaker; config.ini and the plan; the run records and their
#   records/        writer (none of the three includes another)
#   base/           the failure type, the catch-all and the platform code every folder uses
#
#   collector/      the plant side's services: each may include base/ alone, and nothing else
#   board/          includes them (nor does one include the other)
#
# Fails, listing every include that points the wrong way. With --graph it prints how many
# includes go from each folder to each folder instead.
set -eu
cd "$(dirname "$0")/.."

layer() {
    case "$1" in
    base) echo 0 ;;
    device | plan | records) echo 1 ;;
    runs) echo 2 ;;
    app) echo 3 ;;
    collector | board) echo 1 ;;
    *) echo "" ;;
    esac
}

# Every project include as "FILE:LINE FROM TO": the folders of the including file and of the
# included header. Includes of generated files (the form header, moc output) name no folder.
includes() {
    grep -rn --include='*.h' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z]*/' \
        app base device plan records runs collector board |
        sed -E 's#^(([a-z]+)/[^:]*:[0-9]+):[[:space:]]*\#[[:space:]]*include[[:space:]]*"([a-z]+)/.*#\1 \2 \3#'
}

if [ "${1:-}" = "--graph" ]; then
    includes | awk '{ print $2 " -> " $3 }' | sort | uniq -c
    exit 0
fi

wrong=$(includes | while read -r where from to; do
    rank_from=$(layer "$from")
    rank_to=$(layer "$to")
    if { [ "$to" = collector ] || [ "$to" = board ]; } && [ "$from" != "$to" ]; then
        echo "$where: $from/ includes from $to/, the plant side"
    elif [ -z "$rank_to" ]; then
        echo "$where: $from/ includes from $to/, which is no layer"
    elif [ "$from" != "$to" ] && [ "$rank_to" -ge "$rank_from" ]; then
        echo "$where: $from/ includes from $to/, a layer above it or beside it"
    fi
done)

if [ -n "$wrong" ]; then
    echo "Includes against the layer order (app > runs > device, plan, records > base; collector, board > base):" >&2
    echo "$wrong" >&2
    exit 1
fi
echo "Layers: every include points down."

#!/bin/sh
# A private PostgreSQL cluster from Debian's package, in a folder of its own, reached only through
# the Unix socket in that folder (no TCP port).
#
#   pg-cluster.sh start DIR    a new cluster in DIR (anything there before is removed), started
#   pg-cluster.sh stop DIR     stopped, and DIR removed
#   pg-cluster.sh pause DIR    stopped, kept
#   pg-cluster.sh resume DIR   started again
#   pg-cluster.sh env DIR      the shell lines that point libpq at it (PGHOST, PGPORT, PGUSER,
#                              PGDATABASE)
#
# PostgreSQL refuses to run as root: as root, the cluster belongs to and runs as the postgres
# user. Its superuser is called orvane either way and trusts local connections.
set -eu
cmd=${1:?start|stop|pause|resume|env}
dir=${2:?cluster folder}
bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -n "$bin" ] || { echo "pg-cluster.sh: no PostgreSQL server (apt-get install postgresql)" >&2; exit 1; }
port=5432

as_owner() {
    if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

case "$cmd" in
start)
    [ -d "$dir" ] && "$0" stop "$dir" 2>/dev/null || true
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    [ "$(id -u)" -eq 0 ] && chown postgres: "$dir"
    as_owner "$bin/initdb" -D "$dir/data" -U orvane -A trust -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log"
    as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
        -o "-c listen_addresses='' -c unix_socket_directories='$dir' -p $port" start >/dev/null
    ;;
resume)
    dir=$(cd "$dir" && pwd)
    as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
        -o "-c listen_addresses='' -c unix_socket_directories='$dir' -p $port" start >/dev/null
    ;;
pause)
    as_owner "$bin/pg_ctl" -D "$dir/data" -m fast -w -t 60 stop >/dev/null
    ;;
stop)
    if [ -f "$dir/data/postmaster.pid" ]; then
        as_owner "$bin/pg_ctl" -D "$dir/data" -m fast -w -t 60 stop >/dev/null || true
    fi
    rm -rf "$dir"
    ;;
env)
    dir=$(cd "$dir" && pwd)
    echo "PGHOST=$dir PGPORT=$port PGUSER=orvane PGDATABASE=postgres"
    ;;
*)
    echo "pg-cluster.sh: unknown command $cmd" >&2
    exit 2
    ;;
esac

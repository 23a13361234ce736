#!/usr/bin/env bash
# A throw-away PostgreSQL 15 cluster for the tests: initdb and pg_ctl in a fresh temporary folder,
# the unix socket in that folder, TCP on 127.0.0.1 at a free port. PostgreSQL refuses to run as
# root, so under root (as in CI) the cluster runs as the unprivileged account tools-user-pg, made
# here when missing; under any other account it runs as that account.
#
#   pg_cluster.sh start [--auth trust|password] [--owner PID] [--lc-messages LOCALE]
#       Makes and starts a cluster; prints its facts, one KEY=VALUE a line, ready for eval:
#         PG_CLUSTER_DIR  the cluster's folder (give it to every other command)
#         PGHOST PGPORT   the socket folder and the port (TCP: host=127.0.0.1 at the same port)
#         PGUSER          the superuser, postgres, which may always connect without a password
#         PGDATABASE      postgres
#       --auth trust      (default) every role connects without a password;
#       --auth password   every role but postgres must give its password (scram-sha-256).
#       --owner PID       the cluster is stopped and removed once process PID has ended, whatever
#                         way it ends (a crashed test leaves nothing running).
#       --lc-messages L   the server's messages in the language of locale L (fr_FR.UTF-8, say; the
#                         locale must exist: scripts/setup.sh makes fr_FR.UTF-8).
#       The server's log is DIR/server.log; each line starts with its time, process and SQLSTATE.
#   pg_cluster.sh env DIR              prints the facts again
#   pg_cluster.sh conninfo DIR [tcp]   a libpq connection string for postgres (socket, or TCP)
#   pg_cluster.sh psql DIR [ARGS...]   psql as postgres on the socket (SQL on standard input)
#   pg_cluster.sh role DIR NAME [SQL]  makes the login role NAME with a fresh random password, then
#       runs SQL (grants, say) as postgres. The password is never printed: it goes to the libpq
#       password file DIR/pgpass (mode 0600, owned by the caller), whose path is printed as
#       PGPASSFILE=... Give that file to the program under test in PGPASSFILE.
#   pg_cluster.sh halt DIR       stops the server cleanly and keeps its data (a stopped server)
#   pg_cluster.sh resume DIR     starts a halted or killed server again
#   pg_cluster.sh kill DIR       kills the server and every backend at once with SIGKILL (a crash)
#   pg_cluster.sh freeze DIR     stops every process of the server with SIGSTOP: it keeps its
#                                connections and answers nothing (a hung server)
#   pg_cluster.sh thaw DIR       lets a frozen server go on (SIGCONT)
#   pg_cluster.sh stop DIR       stops the server and removes the folder
#
# Several tests may run it at once: each cluster has its own folder, socket and port.
set -euo pipefail

PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}
ACCOUNT=tools-user-pg
MARKER=.tools-user-pg-cluster
SUPERUSER=postgres

die() {
    echo "pg_cluster: $*" >&2
    exit 1
}

# Runs a command as the account that owns the clusters, from a folder that account may enter.
as_account() {
    if [ "$(id -u)" -eq 0 ]; then
        (cd / && runuser -u "$ACCOUNT" -- "$@")
    else
        (cd / && "$@")
    fi
}

# The unprivileged account, made once. Several tests may try at the same moment: useradd locks
# the account files itself, and a run that loses the race finds the account made by the other.
ensure_account() {
    [ "$(id -u)" -eq 0 ] || return 0
    local _
    for _ in 1 2 3 4 5; do
        id -u "$ACCOUNT" >/dev/null 2>&1 && return 0
        useradd --system --user-group --no-create-home --home-dir /nonexistent \
            --shell /usr/sbin/nologin "$ACCOUNT" 2>/dev/null && return 0
    done
    id -u "$ACCOUNT" >/dev/null 2>&1 || die "cannot create the account $ACCOUNT"
}

# A TCP port on 127.0.0.1 that nothing listens on now.
free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The folder given to a command, checked to be one of ours before anything is done to it.
cluster_dir() {
    local dir=${1:-}
    [ -n "$dir" ] || die "no cluster folder given"
    { [ -d "$dir" ] && [ ! -L "$dir" ] && [ -f "$dir/$MARKER" ]; } || die "$dir is not a test cluster's folder"
    (cd "$dir" && pwd -P)
}

port_of() {
    cat "$1/$MARKER"
}

print_env() {
    local dir=$1
    echo "PG_CLUSTER_DIR=$dir"
    echo "PGHOST=$dir"
    echo "PGPORT=$(port_of "$dir")"
    echo "PGUSER=$SUPERUSER"
    echo "PGDATABASE=postgres"
}

pg_start() {
    local dir=$1
    as_account "$PG_BIN/pg_ctl" start -w -t 60 -D "$dir/data" -l "$dir/server.log" \
        -o "-p $(port_of "$dir")" >/dev/null
}

cmd_start() {
    local auth=trust owner= messages=C.UTF-8
    while [ $# -gt 0 ]; do
        case $1 in
            --auth) auth=${2:?--auth needs trust or password}; shift 2 ;;
            --owner) owner=${2:?--owner needs a process id}; shift 2 ;;
            --lc-messages) messages=${2:?--lc-messages needs a locale}; shift 2 ;;
            *) die "unknown option $1" ;;
        esac
    done
    case $auth in trust | password) ;; *) die "unknown authentication $auth (trust or password)" ;; esac
    [ -z "$owner" ] || kill -0 "$owner" 2>/dev/null || die "no process $owner"
    [ -x "$PG_BIN/initdb" ] || die "PostgreSQL 15 is not installed ($PG_BIN/initdb missing)"
    ensure_account

    # Under /tmp, whatever TMPDIR says: the account must be able to reach the folder.
    local dir
    dir=$(mktemp -d /tmp/tools-user-pg.XXXXXX)
    # The socket's path must fit in a sockaddr_un.
    [ ${#dir} -lt 80 ] || die "folder name too long for a socket: $dir"
    if [ "$(id -u)" -eq 0 ]; then
        chown "$ACCOUNT:$ACCOUNT" "$dir"
        chmod 0755 "$dir"
    fi
    as_account mkdir -m 0700 "$dir/data"

    local method=trust
    [ "$auth" == trust ] || method=scram-sha-256
    if ! as_account "$PG_BIN/initdb" -D "$dir/data" -U "$SUPERUSER" --auth=trust --locale=C.UTF-8 \
        --encoding=UTF8 --no-sync >"$dir/initdb.log" 2>&1; then
        cat "$dir/initdb.log" >&2
        rm -rf "$dir"
        die "initdb failed"
    fi
    as_account tee "$dir/data/pg_hba.conf" >/dev/null <<EOF
local all $SUPERUSER trust
host all $SUPERUSER 127.0.0.1/32 trust
local all all $method
host all all 127.0.0.1/32 $method
EOF
    # Quick to start and to stop: nothing the tests do needs the data to survive a power cut, but a
    # commit must survive the server's processes being killed (kill below), so synchronous_commit
    # stays on: a commit is then in the kernel's hands before it is reported.
    as_account tee -a "$dir/data/postgresql.conf" >/dev/null <<EOF
listen_addresses = '127.0.0.1'
unix_socket_directories = '$dir'
unix_socket_permissions = 0777
fsync = off
full_page_writes = off
max_connections = 100
lc_messages = '$messages'
log_line_prefix = '%m [%p] %e '
EOF

    # The port was free a moment ago; another cluster may take it first, so a few tries.
    local _ started=0
    for _ in 1 2 3 4 5; do
        free_port >"$dir/$MARKER"
        if pg_start "$dir" 2>>"$dir/start.log"; then
            started=1
            break
        fi
    done
    if [ "$started" -eq 0 ]; then
        cat "$dir/start.log" "$dir/server.log" >&2 2>/dev/null || true
        rm -rf "$dir"
        die "the server did not start"
    fi

    if [ -n "$owner" ]; then
        # Watches the owner from a session of its own, holding none of the caller's pipes open.
        setsid bash -c 'tail --pid="$1" -f /dev/null; exec bash "$2" stop "$3"' pg-cluster-watch "$owner" \
            "$(cd "$(dirname "$0")" && pwd)/$(basename "$0")" "$dir" </dev/null >/dev/null 2>&1 &
    fi
    print_env "$dir"
}

cmd_psql() {
    local dir
    dir=$(cluster_dir "${1:-}")
    shift
    "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$dir" -p "$(port_of "$dir")" -U "$SUPERUSER" -d postgres "$@"
}

cmd_role() {
    local dir name=${2:-} sql=${3:-}
    dir=$(cluster_dir "${1:-}")
    [[ $name =~ ^[a-z_][a-z0-9_]*$ ]] || die "role name must be lower-case letters, digits and _: '$name'"
    local password
    password=$(head -c 24 /dev/urandom | base64 | tr -d '/+=')
    # Through standard input, never on a command line.
    printf 'CREATE ROLE %s LOGIN;\n\\set pw %s\nALTER ROLE %s PASSWORD :'"'"'pw'"'"';\n%s\n' \
        "$name" "$password" "$name" "$sql" | cmd_psql "$dir"
    (
        umask 077
        printf '*:*:*:%s:%s\n' "$name" "$password" >>"$dir/pgpass"
    )
    echo "PGPASSFILE=$dir/pgpass"
}

cmd_halt() {
    local dir
    dir=$(cluster_dir "${1:-}")
    as_account "$PG_BIN/pg_ctl" stop -w -t 60 -m fast -D "$dir/data" >/dev/null
}

cmd_resume() {
    local dir
    dir=$(cluster_dir "${1:-}")
    if ! pg_start "$dir" 2>>"$dir/start.log"; then
        tail -n 20 "$dir/server.log" >&2
        die "the server did not start again"
    fi
}

cmd_kill() {
    local dir pid
    dir=$(cluster_dir "${1:-}")
    pid=$(head -n 1 "$dir/data/postmaster.pid" 2>/dev/null) || die "the server of $dir is not running"
    [[ $pid =~ ^[0-9]+$ ]] || die "no server process in $dir/data/postmaster.pid"
    local children
    children=$(pgrep -P "$pid" || true)
    # The postmaster first, or it would start crash recovery and new backends.
    kill -KILL "$pid"
    # shellcheck disable=SC2086 # one pid a word
    [ -z "$children" ] || kill -KILL $children 2>/dev/null || true
    # Dead once gone or a zombie (their parent, init, may take a while to reap them).
    local p
    for p in $pid $children; do
        while [ -e "/proc/$p" ] && [ "$(awk '{ print $3 }' "/proc/$p/stat" 2>/dev/null)" != Z ]; do
            tail -s 0.02 --pid="$p" -f /dev/null 2>/dev/null || true
        done
    done
    # What a crash leaves: the lock files of a process that no longer runs. Removed, so that a
    # zombie's pid, not reaped yet, does not pass for a running server at the next start.
    as_account rm -f "$dir/data/postmaster.pid" "$dir/.s.PGSQL.$(port_of "$dir").lock"
}

# Every process of the server: the postmaster and its children.
server_pids() {
    local dir=$1 pid
    pid=$(head -n 1 "$dir/data/postmaster.pid" 2>/dev/null) || die "the server of $dir is not running"
    [[ $pid =~ ^[0-9]+$ ]] || die "no server process in $dir/data/postmaster.pid"
    echo "$pid" $(pgrep -P "$pid" || true)
}

cmd_freeze() {
    local dir
    dir=$(cluster_dir "${1:-}")
    # shellcheck disable=SC2046 # one pid a word
    kill -STOP $(server_pids "$dir")
}

cmd_thaw() {
    local dir
    dir=$(cluster_dir "${1:-}")
    # shellcheck disable=SC2046 # one pid a word
    kill -CONT $(server_pids "$dir")
}

cmd_stop() {
    local dir
    dir=$(cluster_dir "${1:-}") || return 0
    if [ -f "$dir/data/postmaster.pid" ]; then
        # A frozen server would keep the stop waiting.
        # shellcheck disable=SC2046 # one pid a word
        kill -CONT $( (server_pids "$dir") 2>/dev/null) 2>/dev/null || true
        as_account "$PG_BIN/pg_ctl" stop -w -t 60 -m immediate -D "$dir/data" >/dev/null 2>&1 || true
    fi
    rm -rf "$dir"
}

command=${1:-}
shift || true
case $command in
    start) cmd_start "$@" ;;
    env) print_env "$(cluster_dir "${1:-}")" ;;
    conninfo)
        dir=$(cluster_dir "${1:-}")
        if [ "${2:-}" == tcp ]; then
            echo "host=127.0.0.1 port=$(port_of "$dir") dbname=postgres user=$SUPERUSER"
        else
            echo "host=$dir port=$(port_of "$dir") dbname=postgres user=$SUPERUSER"
        fi
        ;;
    psql) cmd_psql "$@" ;;
    role) cmd_role "$@" ;;
    halt) cmd_halt "$@" ;;
    resume) cmd_resume "$@" ;;
    kill) cmd_kill "$@" ;;
    freeze) cmd_freeze "$@" ;;
    thaw) cmd_thaw "$@" ;;
    stop) cmd_stop "$@" ;;
    *) die "usage: pg_cluster.sh start|env|conninfo|psql|role|halt|resume|kill|freeze|thaw|stop (see the script's head)" ;;
esac

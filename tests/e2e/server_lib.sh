# shellcheck shell=bash
# Shared by the end-to-end tests of a site whose record file is on a PostgreSQL server: a
# throw-away cluster of the test's own (tests/support/pg_cluster.sh), and station sites whose
# data folder holds a server link instead of a record file. Sourced after lib.sh.

: "${TOOLS_USER_SOURCE_DIR:?TOOLS_USER_SOURCE_DIR must name the source tree}"
PG_CLUSTER=("bash" "$TOOLS_USER_SOURCE_DIR/tests/support/pg_cluster.sh")
DB="$TOOLS_USER_BIN_DIR/tools-user-db"
PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}

# pg_cluster_start [--auth password]: a cluster for this test, its facts in PG_CLUSTER_DIR,
# PGHOST, PGPORT and PGUSER (exported); removed when the test ends, however it ends.
pg_cluster_start() {
    local facts
    facts=$("${PG_CLUSTER[@]}" start --owner $$ "$@") || return 1
    eval "$facts"
    export PGHOST PGPORT PGUSER
    trap 'pg_cluster_stop; e2e_cleanup' EXIT
}

pg_cluster_stop() {
    [ -z "${PG_CLUSTER_DIR:-}" ] || "${PG_CLUSTER[@]}" stop "$PG_CLUSTER_DIR" || true
}

# pg_sql SQL [DBNAME]: runs SQL as the cluster's superuser; prints psql's unaligned output.
pg_sql() {
    printf '%s\n' "$1" | "${PG_CLUSTER[@]}" psql "$PG_CLUSTER_DIR" -At -d "${2:-postgres}"
}

# wait_sql SQL EXPECTED [SECONDS]: waits until SQL answers EXPECTED; fails when it does not in time.
wait_sql() {
    wait_until "${3:-20}" sql_answers "$1" "$2"
}
sql_answers() {
    [ "$(pg_sql "$1" 2>/dev/null)" == "$2" ]
}

# server_site_with_users DIR N [CONNINFO]: the database velmora on the test's cluster and, in DIR,
# the administrator's link FVEL000.bt6 to a record file of that name on the server (the record file
# is named after the link's own file name) holding N users: for i from 100, code 00i, login Ui,
# name "Utilisateur i", rights Ri, password pwi. They are written into a local record file in one
# SQLite transaction, which to-server then moves. CONNINFO defaults to the cluster's socket.
server_site_with_users() {
    local dir=$1 users=$2 conninfo=${3:-"host=$PGHOST port=$PGPORT"}
    [ -n "$(pg_sql "SELECT 1 FROM pg_database WHERE datname = 'velmora'")" ] || pg_sql "CREATE DATABASE velmora"
    mkdir -p "$dir"
    "$DB" create "$dir/FVEL000.bt6"
    sqlite3 "$dir/FVEL000.bt6" "
        WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 100 + $users),
        r(rec) AS (SELECT 'USERS' || printf('%05d', i) || printf('%-30s', 'Utilisateur ' || i)
                          || printf('%-20s', 'pw' || i) || printf('%-20s', 'U' || i) || printf('%-160s', 'R' || i)
                          || printf('%-760s', '') FROM n)
        INSERT INTO records SELECT CAST(substr(rec, 1, 10) AS BLOB), CAST(rec AS BLOB) FROM r;"
    "$DB" to-server "$dir/FVEL000.bt6" --server "$conninfo dbname=velmora" >/dev/null
}

# site_roles: the site's two roles, velmora_station and velmora_admin, with the rights that the
# record engine's guide gives them (docs/record-server-roles.sql, run as the database's owner). Their
# passwords are in the libpq password file of the cluster only, exported as PGPASSFILE.
site_roles() {
    local role
    for role in velmora_station velmora_admin; do
        eval "$("${PG_CLUSTER[@]}" role "$PG_CLUSTER_DIR" "$role")"
    done
    export PGPASSFILE
    PGOPTIONS='-c client_min_messages=warning' "${PG_CLUSTER[@]}" psql "$PG_CLUSTER_DIR" -d velmora \
        -f "$TOOLS_USER_SOURCE_DIR/docs/record-server-roles.sql" >/dev/null
}

# write_link FILE CONNINFO: a server link written by hand, as the record engine's guide shows it.
write_link() {
    printf 'velmora-record-link 1\n%s\n' "$2" >"$1"
}

# make_server_site DIR LINK: a station's site (lib.sh's make_site) whose record file is replaced by
# a copy of the server link LINK, as each station of a site sees it in its own data folder.
make_server_site() {
    make_site "$1"
    cp "$2" "$1/data/FVEL000.bt6"
}

# add_server_user LINK CODE INITIALS NAME RIGHTS PASSWORD: through the link, as an administrator
# adds a user; the password through standard input only.
add_server_user() {
    printf '%s\n' "$6" | "$DB" add "$1" --code "$2" --initials "$3" --name "$4" --rights "$5" --password-stdin
}

# log_in_station DIR WID CODE PASSWORD: types the code and the password in the window WID of the
# station in DIR as a person does, then presses "Connecter", which has the focus once the
# password matches.
log_in_station() {
    # Several stations share this display: the station's window is given the keyboard first.
    xdotool windowfocus "$2" >/dev/null 2>&1 || true
    wait_keyboard "$2" || check "station window $2 has the keyboard" no yes
    type_text "$3"
    press Tab
    type_text "$4"
    press Tab
    press space
}

# wait_station_windows COUNT: waits for the login window (titled $CAPTION) of each station s from 1
# to COUNT, started as PID[s] with its output in $WORK/station$s.log; its id in WID[s], or a failed
# check that says what the station printed.
wait_station_windows() {
    local s
    for ((s = 1; s <= $1; s++)); do
        WID[s]=$(wait_window "${PID[s]}" "$CAPTION" 60) || {
            check "station $s: window shown" "none ($(tail -n 3 "$WORK/station$s.log" | tr '\n' ' '))" "$CAPTION..."
            continue
        }
        check "station $s: the login window" "$(window_size "${WID[s]}")" "316x205"
    done
}

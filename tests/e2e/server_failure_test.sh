#!/usr/bin/env bash
# A station whose record file is on a PostgreSQL server that fails: stopped before the tool
# starts, silent (it takes the connection and never answers), or killed while the tool reads the
# users. Each time the tool must show the connection message with the engine's status in bounded
# time, never open its window on part of the table, and never add the default administrator.
# lib.sh runs this script again under its own X server.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/server_lib.sh"

VERSIONED='Zodov Uvodizovora - '
REFUSED='Connexion impossible à la base de données.\r\n\r\nErreur: '

pg_cluster_start
# The administrator's link over the socket, and the same record file over TCP.
server_site_with_users "$WORK/admin" 600
LINK=$WORK/admin/FVEL000.bt6
mkdir -p "$WORK/tcp"
write_link "$WORK/tcp/FVEL000.bt6" "host=127.0.0.1 port=$PGPORT dbname=velmora"

# no_administrator NAME: once the server is back, the record file holds the same users as before.
no_administrator() {
    check "$1: no default administrator added" \
        "$("$DB" list "$LINK" | cut -f2 | grep -c '^00001$' || true)" "0"
    check "$1: every user still there" "$("$DB" list "$LINK" | wc -l)" "600"
}

echo "== the server is stopped, or takes the connection and never answers"
"${PG_CLUSTER[@]}" halt "$PG_CLUSTER_DIR"
# A listener on the server's port that takes connections into its backlog and never reads them.
python3 -c '
import signal, socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(16)
print("listening", flush=True)
signal.pause()' "$PGPORT" >"$WORK/silent.log" 2>&1 &
SILENT_PID=$!
STARTED_PIDS+=("$SILENT_PID")
make_server_site "$WORK/stopped" "$LINK"
make_server_site "$WORK/silent" "$WORK/tcp/FVEL000.bt6"
wait_until 20 grep -q listening "$WORK/silent.log" ||
    check "silent listener" "$(cat "$WORK/silent.log")" "listening"
for name in stopped silent; do
    echo "== $name"
    # The message must come within expect_no_window_start's bound: a station that waited on the
    # silent server with no connect timeout of its own would never show it.
    expect_no_window_start "$name" "$VERSIONED" "${REFUSED}20" 4 \
        "tools-user: the user file $WORK/$name/data/FVEL000.bt6 could not be opened: status 20: the record engine cannot start or the server cannot be reached: <words>"
done
kill -KILL "$SILENT_PID"
wait "$SILENT_PID" 2>/dev/null || true
"${PG_CLUSTER[@]}" resume "$PG_CLUSTER_DIR"
no_administrator stopped

# The site's roles: the stations read the users and may add the default administrator.
site_roles
# A gate that holds a station's read once it reaches the user 00500, well past the first users read:
# each row from there on waits for an advisory lock that the test holds. The rule is one more
# restriction on the stations' reads; the superuser that checks the table afterwards passes it by.
pg_sql "CREATE FUNCTION public.gate(key0 bytea) RETURNS boolean LANGUAGE plpgsql AS \$\$
    BEGIN
        IF key0 >= convert_to('USERS00500', 'UTF8') THEN
            PERFORM pg_advisory_xact_lock_shared(4242);
        END IF;
        RETURN true;
    END \$\$;
    CREATE POLICY gate ON velmora.records AS RESTRICTIVE FOR SELECT TO velmora_station
        USING (public.gate(key0));" velmora >/dev/null

# cut_off NAME CUT: starts a station, waits until its load waits at the gate, then runs CUT. The
# station must show the connection message with status 2, never map its window, and end.
cut_off() {
    local name=$1 cut=$2
    echo "== $name"
    make_server_site "$WORK/$name" "$LINK"
    coproc HOLDER { "${PG_CLUSTER[@]}" psql "$PG_CLUSTER_DIR" -At -d velmora; }
    STARTED_PIDS+=("$HOLDER_PID")
    echo "SELECT pg_advisory_lock(4242), 'held';" >&"${HOLDER[1]}"
    local held=""
    read -r -t 20 held <&"${HOLDER[0]}" || true
    check "$name: the gate is closed" "$held" "|held"
    # As start_app does, with the stations' role in the program's environment.
    PGUSER=velmora_station "$WORK/$name/app/tools-user" >"$WORK/app.log" 2>&1 &
    APP_PID=$!
    STARTED_PIDS+=("$APP_PID")
    if ! wait_sql "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'libwbtrv32'
            AND wait_event_type = 'Lock'" 1 30; then
        check "$name: the station's load reached the gate" "no" "yes"
    fi
    $cut
    local msg wid main_seen=no
    msg=$(wait_other_window "$APP_PID" "" 20) || msg=""
    check "$name: a message box" "$([ -n "$msg" ] && echo shown)" "shown"
    if [ -n "$msg" ]; then
        check "$name: message title" "$(xdotool getwindowname "$msg" | cut -c1-${#VERSIONED})" "$VERSIONED"
        check_shown "$name: message text" "$(a11y_message "$APP_PID" | cut -d'|' -f2)" "${REFUSED}2"
        for wid in $(visible_windows "$APP_PID"); do
            [ "$(window_size "$wid")" != "316x205" ] || main_seen=yes
        done
        wait_keyboard "$msg" || check "$name: the message box has the keyboard" no yes
        press Return
    fi
    wait_exit "$APP_PID" 20
    check "$name: the program ends with the user file's status" "$EXIT_STATUS" "4"
    check "$name: the line on the error output" "$(error_line_as "$(grep '^tools-user: ' "$WORK/app.log")" \
        "tools-user: the user file $WORK/$name/data/FVEL000.bt6 could not be read: status 2: the file could not be read or written, or the connection to its server was lost: <words>")" \
        "tools-user: the user file $WORK/$name/data/FVEL000.bt6 could not be read: status 2: the file could not be read or written, or the connection to its server was lost: <words>"
    check "$name: the login window was never mapped" "$main_seen" "no"
    eval "exec ${HOLDER[1]}>&-"
    wait "$HOLDER_PID" 2>/dev/null || true
}

# The whole server killed: every backend at once, as a crash or a power cut takes it.
kill_server() { "${PG_CLUSTER[@]}" kill "$PG_CLUSTER_DIR"; }
# The station's own connection cut while the server stays up, where an administrator could still be
# added if the station wrongly went on.
cut_connection() {
    pg_sql "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE application_name = 'libwbtrv32'" \
        >/dev/null
}

cut_off server-killed kill_server
"${PG_CLUSTER[@]}" resume "$PG_CLUSTER_DIR"
no_administrator server-killed
cut_off connection-cut cut_connection
no_administrator connection-cut

e2e_finish

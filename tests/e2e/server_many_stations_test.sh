#!/usr/bin/env bash
# Twenty stations start at the same moment against one PostgreSQL server whose station role may hold
# only five connections at once. A busy role is waited for: every station must show its login window
# and none a message; once they are all up, the role holds no connection (each station lets its
# connection go as soon as its users are read). Then four of them log in while the administrator
# imports 1 000 users through the same server.
# lib.sh runs this script again under its own X server.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/server_lib.sh"

CAPTION='Zodov Uvodizovora - '
STATIONS=20
LIMIT=5

pg_cluster_start --auth password
server_site_with_users "$WORK/admin" 50
LINK=$WORK/admin/FVEL000.bt6
site_roles
pg_sql "ALTER ROLE velmora_station CONNECTION LIMIT $LIMIT" >/dev/null
# The stations' link gives them 30 s to connect, where the engine's default is 5 s (its own tests
# hold that one): on a real site each station is a machine of its own, but here one machine plays the
# server and twenty stations starting their windows at once, and a busy or sanitizer-built run makes
# each connection wait for the others' start-ups as well. A station that gives up on a busy role at
# once, or hangs, still fails.
STATION_LINK=$WORK/station-link
write_link "$STATION_LINK" "host=$PGHOST port=$PGPORT dbname=velmora connect_timeout=30"

# The role's connections are all taken when the stations start, by another program that lets them go
# only once the server has refused a station: the stations must wait for them.
for ((i = 1; i <= LIMIT; i++)); do
    PGUSER=velmora_station "$PG_BIN/psql" -X -q -h "$PGHOST" -p "$PGPORT" -d velmora -c 'SELECT pg_sleep(600)' \
        >"$WORK/holder$i.log" 2>&1 &
    STARTED_PIDS+=($!)
done
wait_sql "SELECT count(*) FROM pg_stat_activity WHERE usename = 'velmora_station'" "$LIMIT" ||
    check "the role's connections taken" "$(cat "$WORK"/holder*.log)" "$LIMIT"

# Each station as if on a machine of its own: its site folder and its registry store. They all wait
# for a lock the test holds on the gate, and go at once when it lets it go.
GATE=$WORK/gate
exec 8>"$GATE"
flock -x 8
for ((s = 1; s <= STATIONS; s++)); do
    make_server_site "$WORK/station$s" "$STATION_LINK"
    mkdir -p "$WORK/station$s/registry"
    (
        exec 8>&-
        flock -s "$GATE" true
        PGUSER=velmora_station VELMORA_REGISTRY_DIR="$WORK/station$s/registry" \
            exec "$WORK/station$s/app/tools-user"
    ) >"$WORK/station$s.log" 2>&1 &
    PID[s]=$!
    STARTED_PIDS+=("${PID[s]}")
done
echo "== $STATIONS stations start at once; the station role may hold $LIMIT connections, all taken"
flock -u 8
exec 8>&-
refused() {
    grep -q '] 53300 ' "$PG_CLUSTER_DIR/server.log"
}
wait_until 30 refused || check "the server refuses the stations while the role is full" "no" "yes"
pg_sql "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE usename = 'velmora_station'
    AND query LIKE '%pg_sleep%'" >/dev/null

wait_station_windows "$STATIONS"
# When a station failed, what the server saw says whether it answered slowly or not at all.
if grep -q '^tools-user' "$WORK"/station*.log; then
    echo "the server's log, its last lines:"
    tail -n 40 "$PG_CLUSTER_DIR/server.log" | sed 's/^/    /'
fi
# A message box would be a second window of the process; the window is shown only once the users
# are read, so any message came before it.
for ((s = 1; s <= STATIONS; s++)); do
    [ -n "${WID[s]:-}" ] || continue
    check "station $s: no message" "$(visible_windows "${PID[s]}" | wc -l)" "1"
    check "station $s: no line of its own on the error output" "$(grep '^tools-user' "$WORK/station$s.log")" ""
done

echo "== the station role holds no connection once the windows are up"
if ! wait_sql "SELECT count(*) FROM pg_stat_activity WHERE usename = 'velmora_station'" 0 20; then
    check "connections of the station role" \
        "$(pg_sql "SELECT count(*) FROM pg_stat_activity WHERE usename = 'velmora_station'")" "0"
fi

echo "== four stations log in while 1 000 users are imported"
{
    printf 'code\tinitials\tname\trights\tpassword\n'
    for ((i = 1000; i < 2000; i++)); do
        printf '0%d\tM%d\tImport %d\tI%d\tpm%d\n' "$i" "$i" "$i" "$i" "$i"
    done
} >"$WORK/import.tsv"
PGUSER=velmora_admin "$DB" import "$LINK" "$WORK/import.tsv" >"$WORK/import.log" 2>&1 &
IMPORT_PID=$!
STARTED_PIDS+=("$IMPORT_PID")
for ((s = 1; s <= 4; s++)); do
    [ -n "${WID[s]:-}" ] || continue
    user=$((100 + s))
    xdotool windowraise "${WID[s]}"
    log_in_station "$WORK/station$s" "${WID[s]}" "U$user" "pw$user"
    export VELMORA_REGISTRY_DIR="$WORK/station$s/registry"
    wait_value VM_User_Button Connecter 20
    check "station $s: VM_User" "$(reg_value VM_User)" "U$user"
    check "station $s: VM_User_Name" "$(reg_value VM_User_Name)" "Utilisateur $user"
    check "station $s: VM_User_Id" "$(reg_value VM_User_Id)" "00$user"
done
wait_exit "$IMPORT_PID" 120
check "the import succeeded" "$EXIT_STATUS" "0"
[ "$EXIT_STATUS" == 0 ] || sed 's/^/    /' "$WORK/import.log"
check "every user on the server" "$(PGUSER=velmora_admin "$DB" list "$LINK" | wc -l)" "1050"

for ((s = 1; s <= STATIONS; s++)); do
    kill -TERM "${PID[s]}" 2>/dev/null || true
    wait_exit "${PID[s]}" 20
    check "station $s: ends on a termination signal" "$EXIT_STATUS" "0"
done

e2e_finish

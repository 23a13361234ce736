#!/usr/bin/env bash
# A site of many stations on one PostgreSQL server: four stations, each with its own site folder
# and registry store as if on a machine of its own, start at the same time and log in while an
# administrator adds users through the server link. Each station must list every user added
# before it started, whole, and publish its own login in its own registry store.
# lib.sh runs this script again under its own X server.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/server_lib.sh"

CAPTION='Zodov Uvodizovora - '
STATIONS=4

pg_cluster_start --auth password
# Users already there: enough of them that a station's load takes several read-ahead batches.
server_site_with_users "$WORK/admin" 300
LINK=$WORK/admin/FVEL000.bt6
# The site's two roles, with passwords: the stations read the users (and may add the default
# administrator); the administrator adds users.
site_roles

# The administrator adds users in descending key order while the stations start, and notes each
# code once its add has returned.
adder() {
    local code
    for ((code = 99999; code > 90000; code--)); do
        PGUSER=velmora_admin add_server_user "$LINK" "$code" "A$code" "Ajout $code" "D$code" "pa$code" || return 1
        echo "$code" >>"$WORK/added"
        [ ! -e "$WORK/stop-adding" ] || return 0
    done
}
: >"$WORK/added"
adder >"$WORK/adder.log" 2>&1 &
ADDER_PID=$!
STARTED_PIDS+=("$ADDER_PID")

# wait_added_after CODE: waits until an add newer than CODE (a lower code) has returned; prints it.
# Fails when the adder ended first, or after 30 s.
added_after() {
    local last
    last=$(tail -n 1 "$WORK/added")
    [ -n "$last" ] && [ "$last" -lt "$1" ]
}
added_after_or_adder_gone() {
    added_after "$1" || ! kill -0 "$ADDER_PID" 2>/dev/null
}
wait_added_after() {
    wait_until 30 added_after_or_adder_gone "$1" && added_after "$1" && tail -n 1 "$WORK/added"
}

# Each station starts as soon as one more user has been added: its own user is the one added last
# before it started, which its load must find whatever the others are doing.
echo "== $STATIONS stations start while users are added"
last=100000
for ((s = 1; s <= STATIONS; s++)); do
    make_server_site "$WORK/station$s" "$LINK"
    mkdir -p "$WORK/station$s/registry"
    last=$(wait_added_after "$last") || { check "the administrator keeps adding" "stopped" "adding"; break; }
    PROBE[s]=$last
    PGUSER=velmora_station VELMORA_REGISTRY_DIR="$WORK/station$s/registry" "$WORK/station$s/app/tools-user" \
        >"$WORK/station$s.log" 2>&1 &
    PID[s]=$!
    STARTED_PIDS+=("${PID[s]}")
done

wait_station_windows "$STATIONS"

echo "== each station logs in the user added just before it started"
for ((s = 1; s <= STATIONS; s++)); do
    [ -n "${WID[s]:-}" ] || continue
    code=${PROBE[s]}
    echo "station $s: A$code"
    xdotool windowraise "${WID[s]}"
    log_in_station "$WORK/station$s" "${WID[s]}" "A$code" "pa$code"
    export VELMORA_REGISTRY_DIR="$WORK/station$s/registry"
    wait_value VM_User_Button Connecter 20
    check "station $s: VM_User" "$(reg_value VM_User)" "A$code"
    check "station $s: VM_User_Name" "$(reg_value VM_User_Name)" "Ajout $code"
    check "station $s: VM_User_Droits" "$(reg_value VM_User_Droits)" "D$code"
    check "station $s: VM_User_Id" "$(reg_value VM_User_Id)" "$code"
    check "station $s: VM_User_Button" "$(reg_value VM_User_Button)" "Connecter"
done
touch "$WORK/stop-adding"
wait_exit "$ADDER_PID" 60
check "the administrator's adds all succeeded" "$EXIT_STATUS" "0"
[ "$EXIT_STATUS" == 0 ] || sed 's/^/    /' "$WORK/adder.log"

echo "== the server holds every user once, in key order ($(wc -l <"$WORK/added") added meanwhile)"
expected=$( (seq -f '%05g' 100 399; cat "$WORK/added") | LC_ALL=C sort)
check "every user once, in key order" "$(PGUSER=velmora_admin "$DB" list "$LINK" | cut -f2)" "$expected"

for ((s = 1; s <= STATIONS; s++)); do
    [ -n "${PID[s]:-}" ] || continue
    kill -TERM "${PID[s]}" 2>/dev/null || true
    wait_exit "${PID[s]}" 20
    check "station $s: ends on a termination signal" "$EXIT_STATUS" "0"
done

e2e_finish

#!/usr/bin/env bash
# One login window per display and registry store: a second start (the autostart entry and a click
# in the menu) brings the first window to the front and ends with 0 before it reads or publishes
# anything; a start with another store, or on another display, opens its own window; a first
# program that was killed leaves nothing that blocks the next start.
# lib.sh gives it an X server of its own.
source "$(dirname "$0")/lib.sh"

CAPTION='Zodov Uvodizovora - '
SITE="$WORK/site"
make_site "$SITE"
# A program folder whose configuration chain is broken, publishing to the same store: had a start
# from there read anything, it would show "Dossier Config non trouvé." and end with 2.
make_site "$WORK/broken" --no-config-ini

# start_other NAME [VAR=VALUE...] PROGRAM: starts PROGRAM in the background with its output in
# $WORK/NAME.log and the environment given; its pid in OTHER_PID.
start_other() {
    local name=$1
    shift
    : >"$WORK/$name.log"
    env TOOLS_USER_REPORT_READY=1 "$@" >>"$WORK/$name.log" 2>&1 &
    OTHER_PID=$!
    STARTED_PIDS+=("$OTHER_PID")
}

# The place of window WID in the X server's stacking order, as xwininfo lists it: the top first.
stack_place() {
    xwininfo -root -children | grep -n "^ *$(printf '0x%x' "$1") " | cut -d: -f1
}
above() { # above WID1 WID2: WID1 is stacked above WID2
    local a b
    a=$(stack_place "$1") b=$(stack_place "$2")
    [ -n "$a" ] && [ -n "$b" ] && [ "$a" -lt "$b" ]
}

echo "== the first window, then another store's window on top of it"
start_app "$SITE"
FIRST=$APP_PID
FIRST_WID=$(wait_window "$FIRST" "$CAPTION") || check "first window shown" none shown
wait_ready || check "first window ready" no yes
mkdir -p "$WORK/registry-other"
start_other other VELMORA_REGISTRY_DIR="$WORK/registry-other" "$SITE/app/tools-user"
OTHER=$OTHER_PID
OTHER_WID=$(wait_window "$OTHER" "$CAPTION") || check "another store: a window of its own" none shown
wait_keyboard "$OTHER_WID" || check "another store's window has the keyboard" no yes
check "another store's window is above the first" "$(above "$OTHER_WID" "$FIRST_WID" && echo yes)" "yes"

echo "== a second start on the same display and store"
reg_set VM_User_Button marker
start_other second "$WORK/broken/app/tools-user"
SECOND=$OTHER_PID
wait_exit "$SECOND" 10
check "the second start ends with 0" "$EXIT_STATUS" "0"
check "the second start said nothing (it read no configuration)" "$(cat "$WORK/second.log")" ""
wait_until 10 has_keyboard "$FIRST_WID" || true
check "the first window has the keyboard again" "$(has_keyboard "$FIRST_WID" && echo yes)" "yes"
check "the first window is above the other store's" "$(above "$FIRST_WID" "$OTHER_WID" && echo yes)" "yes"
check "nothing published" "$(reg_value VM_User_Button)" "marker"
check "the first program still runs" "$(kill -0 "$FIRST" 2>/dev/null && echo running)" "running"

echo "== another display, the same store: a window of its own"
start_announcing "$WORK" xvfb2 Xvfb -displayfd 3 -screen 0 1024x768x24 -noreset -nolisten tcp ||
    check "second X server" none started
STARTED_PIDS+=("$ANNOUNCER")
SECOND_DISPLAY=":$ANNOUNCED"
start_other display2 DISPLAY="$SECOND_DISPLAY" "$SITE/app/tools-user"
wait_until 20 grep -q '^ready ' "$WORK/display2.log" || true
check "another display: its window is shown" "$(grep -c '^ready ' "$WORK/display2.log")" "1"
kill -TERM "$OTHER_PID"
wait_exit "$OTHER_PID"
check "another display: ends on a termination signal" "$EXIT_STATUS" "0"

echo "== the first program killed: the next start opens its window"
kill -KILL "$FIRST"
wait_exit "$FIRST"
start_app "$SITE"
wait_ready || check "a start after the first was killed shows its window" no yes
check "after the kill: a window shown" "$(grep -c '^ready ' "$WORK/app.log")" "1"
THIRD=$APP_PID
echo "== and it holds the guard in turn"
start_other fourth "$WORK/broken/app/tools-user"
wait_exit "$OTHER_PID" 10
check "a start beside it ends with 0" "$EXIT_STATUS" "0"
check "a start beside it said nothing" "$(cat "$WORK/fourth.log")" ""
kill -TERM "$THIRD"
wait_exit "$THIRD"
check "the window that held the guard ends on a termination signal" "$EXIT_STATUS" "0"

echo "== once the window has closed, the next start opens its own"
start_app "$SITE"
wait_ready || check "a start after the window closed shows its window" no yes
kill -TERM "$APP_PID"
wait_exit "$APP_PID"

e2e_finish

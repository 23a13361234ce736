#!/usr/bin/env bash
# Input as a password manager's auto-type, a touch screen or a loaded machine produce it: keys with
# no delay, each press and release in one batch, a click right after typing. Each check of a code
# or password must be over before the next key or click is handled, every time. Under a bare X
# server (no window manager), and the test never moves the keyboard itself: after a message box,
# the window has to take it back on its own.
# lib.sh gives it an X server of its own.
source "$(dirname "$0")/lib.sh"

CAPTION='Zodov Uvodizovora - '
RUNS=${FAST_INPUT_RUNS:-20}
SITE="$WORK/site"
make_site "$SITE"
add_user "$SITE" 00001 LB 'Lucien BARTHOLDE' '555' 'JX'
add_user "$SITE" 00007 MD 'Marie DUVAL' 'ABCD' 's3cret'

# In one xdotool command every key, click and move goes out at once, in order; keys are named one
# by one ("xdotool type" would take the rest of the command as its text).

# run_failed RUN RESULT: says what a run that went wrong gave, with the program's output.
run_failed() {
    echo "run $1: $2"
    sed 's/^/    /' "$WORK/app.log" | grep -v '^    ready ' | tail -n 20
}

# start_ready [ARGS...]: starts the program and waits until its window has the keyboard; WID.
start_ready() {
    start_app "$SITE" "$@"
    WID=$(wait_window "$APP_PID" "$CAPTION") && wait_ready
}

# dismiss_message LABEL TEXT: the message box on screen holds the keyboard, shows TEXT, and goes
# with Return; the window then has the keyboard back.
dismiss_message() {
    local msg
    msg=$(wait_other_window "$APP_PID" "$WID") || { check "$1: a message box" none shown; return 1; }
    check_shown "$1: the message" "$(a11y_message "$APP_PID" | cut -d'|' -f2)" "$2"
    wait_keyboard "$msg" || check "$1: the message box has the keyboard" no yes
    press Return
    wait_unmapped "$msg" || check "$1: Return dismisses the message" no yes
    wait_keyboard "$WID" || check "$1: the window takes the keyboard back" no yes
}

echo "== code, Tab, password, Tab, Space with no delay: logs in, $RUNS times"
ok=0
for run in $(seq "$RUNS"); do
    reg_set VM_User marker
    reg_set VM_User_Button marker
    start_ready /Close || { check "run $run: window ready" no yes; continue; }
    xdotool key --delay 0 L B Tab J X Tab space
    wait_exit "$APP_PID" 10
    result="$EXIT_STATUS $(reg_value VM_User) $(reg_value VM_User_Button)"
    [ "$result" == "0 LB Connecter" ] && ok=$((ok + 1)) || run_failed "$run" "$result"
done
check "typed with no delay: runs that logged in" "$ok" "$RUNS"

echo "== a changed code and an at-once click on Connecter: the code is checked first, $RUNS times"
reg_set VM_User_Button marker
start_ready || check "window ready" no yes
ok=0
for run in $(seq "$RUNS"); do
    # LB / JX leave Connecter enabled and focused; then another code, and the click at once.
    # shellcheck disable=SC2046
    xdotool $(xdo_click "$WID" TextUser) key --delay 0 ctrl+a L B Tab ctrl+a J X Tab \
        $(xdo_click "$WID" TextUser) key --delay 0 ctrl+a Z Z $(xdo_click "$WID" CommandConnecter)
    dismiss_message "run $run" "Code Utilisateur inconnu." || break
    [ "$(reg_value VM_User_Button)" == marker ] && ok=$((ok + 1)) || run_failed "$run" "published $(reg_value VM_User)"
done
check "changed code then a click: runs that published nothing" "$ok" "$RUNS"
check_shown "the unknown code is still in its box" "$(a11y_field "$APP_PID" "Code utilisateur" 4)" "ZZ"
kill -TERM "$APP_PID"
wait_exit "$APP_PID"

echo "== after Déconnecter, another code and an at-once click on Connecter: nothing published, $RUNS times"
ok=0
for run in $(seq "$RUNS"); do
    reg_set VM_User_Button marker
    start_ready || { check "run $run: window ready" no yes; continue; }
    # Connect LB, disconnect, type MD (known, password not given) and click Connecter at once,
    # then leave with Fermer: Connecter was disabled by the check, so only Fermer is recorded.
    # shellcheck disable=SC2046
    xdotool key --delay 0 L B Tab J X Tab space Tab space \
        $(xdo_click "$WID" TextUser) key --delay 0 M D $(xdo_click "$WID" CommandConnecter) \
        $(xdo_click "$WID" CommandFermer)
    wait_exit "$APP_PID" 10
    result="$EXIT_STATUS [$(reg_value VM_User)] $(reg_value VM_User_Button) $(reg_value VM_User_Id)"
    [ "$result" == "0 [] Fermer 00001" ] && ok=$((ok + 1)) || run_failed "$run" "$result"
done
check "after Déconnecter, a code then a click: runs that published nothing" "$ok" "$RUNS"

echo "== no window manager: wrong code, Return, right code, password, Space logs in"
reg_set VM_User_Button marker
start_ready /Close || check "window ready" no yes
press Z Z Tab
dismiss_message "wrong code" "Code Utilisateur inconnu."
xdotool key --delay 0 ctrl+a L B Tab J X Tab space
wait_exit "$APP_PID" 10
check "logged in after the message: exit status" "$EXIT_STATUS" "0"
check "logged in after the message: VM_User" "$(reg_value VM_User)" "LB"
check "logged in after the message: VM_User_Button" "$(reg_value VM_User_Button)" "Connecter"

echo "== no window manager: a wrong password, Return, the right one: logs in"
reg_set VM_User_Button marker
start_ready /Close || check "window ready" no yes
xdotool key --delay 0 M D Tab S 3 C R E T Tab
dismiss_message "wrong password" "Mot de passe incorrect."
xdotool key --delay 0 ctrl+a s 3 c r e t Tab space
wait_exit "$APP_PID" 10
check "logged in after the wrong password: VM_User" "$(reg_value VM_User)" "MD"
check "logged in after the wrong password: VM_User_Button" "$(reg_value VM_User_Button)" "Connecter"

e2e_finish

#!/usr/bin/env bash
# A person at the station: the real tools-user in a temporary site, driven with the keyboard and
# the close box in a private X server; what it publishes is read back with tools-user-reg.
source "$(dirname "$0")/lib.sh"
e2e_under_xvfb "$@"

CAPTION='Zodov Uvodizovora - '
SITE="$WORK/site"
make_site "$SITE"
add_user "$SITE" 00007 MD 'Marie DUVAL-LEFÈVRE' 'ABCD' 's3cret'

# Starts the window and logs MD in with the keyboard: code, Tab, password, Tab, then Space on the
# button that has the focus. Only an enabled and focused "Connecter" publishes the user.
log_in() {
    start_app "$SITE" "$@"
    WID=$(wait_window "$APP_PID" "$CAPTION") || { check "window shown" "none" "$CAPTION..."; return 1; }
    check "window size" "$(window_size "$WID")" "316x205"
    focus_window "$WID"
    type_text MD
    press Tab
    type_text s3cret
    press Tab
    # The password check runs once the focus has left its box; give it time before the key.
    sleep 1
    press space
    wait_value VM_User_Button Connecter
}

echo "== connect, disconnect, then the Fermer button"
reg_set VM_User_Id before
log_in
check "VM_User" "$(reg_value VM_User)" "MD"
check "VM_User_Name" "$(reg_value VM_User_Name)" "Marie DUVAL-LEFÈVRE"
check "VM_User_Droits" "$(reg_value VM_User_Droits)" "ABCD"
check "VM_User_Id" "$(reg_value VM_User_Id)" "00007"
check "VM_User_Button" "$(reg_value VM_User_Button)" "Connecter"
# From "Connecter", Tab reaches "Déconnecter".
press Tab space
wait_value VM_User_Button "Déconnecter"
check "after Déconnecter: VM_User_Button" "$(reg_value VM_User_Button)" "Déconnecter"
check "after Déconnecter: VM_User" "$(reg_value VM_User)" ""
check "after Déconnecter: VM_User_Name" "$(reg_value VM_User_Name)" ""
check "after Déconnecter: VM_User_Droits" "$(reg_value VM_User_Droits)" ""
check "after Déconnecter: VM_User_Id kept" "$(reg_value VM_User_Id)" "00007"
check "window still open" "$(kill -0 "$APP_PID" 2>/dev/null && echo open)" "open"
press Tab space
wait_exit "$APP_PID"
check "Fermer ends the program" "$EXIT_STATUS" "0"
check "after Fermer: VM_User_Button" "$(reg_value VM_User_Button)" "Fermer"

echo "== a wrong password: its message, nothing published, then SIGTERM"
reg_set VM_User_Button marker
start_app "$SITE"
WID=$(wait_window "$APP_PID" "$CAPTION") || check "window shown" "none" "$CAPTION..."
focus_window "$WID"
type_text MD
press Tab
type_text S3CRET
press Tab
# The message box is a second window, titled with the window's caption.
MSG=$(wait_other_window "$APP_PID" "$WID") || true
check "message box title" "$([ -n "$MSG" ] && xdotool getwindowname "$MSG" | cut -c1-${#CAPTION})" "$CAPTION"
if [ -n "$MSG" ]; then
    focus_window "$MSG"
    press Return
fi
check "nothing published" "$(reg_value VM_User_Button)" "marker"
kill -TERM "$APP_PID"
wait_exit "$APP_PID"
check "SIGTERM ends the program" "$EXIT_STATUS" "0"
check "SIGTERM records nothing" "$(reg_value VM_User_Button)" "marker"

echo "== connect, then the close box"
log_in
python3 "$E2E_DIR/wm_delete.py" "$WID"
wait_exit "$APP_PID"
check "the close box ends the program" "$EXIT_STATUS" "0"
check "after the close box: VM_User_Button" "$(reg_value VM_User_Button)" "Fermer"
check "after the close box: VM_User stays published" "$(reg_value VM_User)" "MD"

echo "== /Close ends the program after a connection"
reg_set VM_User_Button marker
log_in --station /close
wait_exit "$APP_PID"
check "/close ends the program" "$EXIT_STATUS" "0"
check "after /close: VM_User_Button" "$(reg_value VM_User_Button)" "Connecter"
check "after /close: VM_User_Id" "$(reg_value VM_User_Id)" "00007"

echo "== an empty user file: the seeded administrator LB / JX logs in"
SITE="$WORK/empty"
make_site "$SITE"
start_app "$SITE"
WID=$(wait_window "$APP_PID" "$CAPTION") || check "window shown" "none" "$CAPTION..."
focus_window "$WID"
type_text LB
press Tab
type_text JX
press Tab
sleep 1
press space
wait_value VM_User_Button Connecter
check "LB / JX: VM_User" "$(reg_value VM_User)" "LB"
check "LB / JX: VM_User_Name" "$(reg_value VM_User_Name)" "Lucien BARTHOLDE"
check "LB / JX: VM_User_Id" "$(reg_value VM_User_Id)" "00001"
check "the seeded administrator is on file" \
    "$("$TOOLS_USER_BIN_DIR/tools-user-db" list "$SITE/data/FVEL000.bt6" | cut -f1-4)" \
    "$(printf 'USERS\t00001\tLB\tLucien BARTHOLDE')"
kill -TERM "$APP_PID"
wait_exit "$APP_PID"
check "SIGTERM ends the program" "$EXIT_STATUS" "0"

e2e_finish

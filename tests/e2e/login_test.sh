#!/usr/bin/env bash
# A person at the station: the real tools-user in a temporary site, driven with the keyboard and
# the close box in a private X server. What it publishes is read back with tools-user-reg; what it
# shows is read from the accessibility bus, as a screen reader does.
# lib.sh gives it an X server of its own.
source "$(dirname "$0")/lib.sh"

CAPTION='Zodov Uvodizovora - '
SITE="$WORK/site"
make_site "$SITE"
add_user "$SITE" 00007 MD 'Marie DUVAL-LEFÈVRE' 'ABCD' 's3cret'

# log_in SHOWN_AT_START [ARGS...]: starts the window, checks the published user it shows, and logs
# MD in with the keyboard: code, Tab, password, Tab, then Space on the button that has the focus.
log_in() {
    local shown=$1
    shift
    start_app "$SITE" "$@"
    WID=$(wait_window "$APP_PID" "$CAPTION") || { check "window shown" "none" "$CAPTION..."; return 1; }
    check "window size" "$(window_size "$WID")" "316x205"
    check_shown "published user shown at start" "$(a11y_field "$APP_PID" "Utilisateur en cours" 4)" "$shown"
    check_shown "Connecter disabled at start" \
        "$(has_state "$(a11y_field "$APP_PID" Connecter 3)" enabled)" "no"
    wait_ready || check "window ready with the keyboard" no yes
    type_text MD
    press Tab
    type_text s3cret
    press Tab
    local states
    states=$(wait_state "$APP_PID" Connecter focused)
    check_shown "Connecter enabled after the password" "$(has_state "$states" enabled)" "yes"
    check_shown "Connecter focused after the password" "$(has_state "$states" focused)" "yes"
    check_shown "the password is never exposed" "$(a11y_dump "$APP_PID" | grep -c s3cret)" "0"
    press space
    wait_value VM_User_Button Connecter
}

echo "== what a screen reader hears: the visible texts"
start_app "$SITE"
WID=$(wait_window "$APP_PID" "$CAPTION") && wait_ready || check "window ready" no yes
# The engine loads the PostgreSQL client for a server link only: a site of record files never maps it.
check "libpq not loaded for a record file" "$(grep -c 'libpq\.so' "/proc/$APP_PID/maps")" "0"
# The artwork is PNG, read without asking every image format plugin.
check "no image format plugin loaded" "$(grep -c '/imageformats/' "/proc/$APP_PID/maps")" "0"
if [ "${E2E_A11Y:-0}" == 1 ]; then
    DUMP=$(a11y_dump "$APP_PID")
    # ROLE and NAME of each control, in the window's order.
    check "the controls' roles and names" "$(printf '%s\n' "$DUMP" | awk -F'\t' '
        $1 ~ /(text|push button)$/ { sub(/^ */, "", $1); printf "%s=%s;", $1, $2 }')" \
        "text=Code utilisateur;text=Mot de passe;push button=Connecter;push button=Déconnecter;push button=Fermer;text=Utilisateur en cours;"
    check "no internal name is heard" "$(printf '%s\n' "$DUMP" | cut -f2 | grep -cE '^(Text|Command|Texte|Label1|Frm_)')" "0"
    STATES=$(a11y_field "$APP_PID" "Utilisateur en cours" 3)
    check "the current user's box is read-only" "$(has_state "$STATES" read-only)" "yes"
    check "the code box is not read-only" "$(has_state "$(a11y_field "$APP_PID" "Code utilisateur" 3)" read-only)" "no"
else
    SKIPPED=$((SKIPPED + 4))
fi
kill -TERM "$APP_PID"
wait_exit "$APP_PID"

echo "== connect, disconnect, then the Fermer button"
reg_set VM_User_Id before
log_in " - "
check "VM_User" "$(reg_value VM_User)" "MD"
check "VM_User_Name" "$(reg_value VM_User_Name)" "Marie DUVAL-LEFÈVRE"
check "VM_User_Droits" "$(reg_value VM_User_Droits)" "ABCD"
check "VM_User_Id" "$(reg_value VM_User_Id)" "00007"
check "VM_User_Button" "$(reg_value VM_User_Button)" "Connecter"
check_shown "connected user shown" "$(a11y_field "$APP_PID" "Utilisateur en cours" 4)" "MD - Marie DUVAL-LEFÈVRE"
# From "Connecter", Tab reaches "Déconnecter".
press Tab space
wait_value VM_User_Button "Déconnecter"
check "after Déconnecter: VM_User_Button" "$(reg_value VM_User_Button)" "Déconnecter"
check "after Déconnecter: VM_User" "$(reg_value VM_User)" ""
check "after Déconnecter: VM_User_Name" "$(reg_value VM_User_Name)" ""
check "after Déconnecter: VM_User_Droits" "$(reg_value VM_User_Droits)" ""
check "after Déconnecter: VM_User_Id kept" "$(reg_value VM_User_Id)" "00007"
check "window still open" "$(kill -0 "$APP_PID" 2>/dev/null && echo open)" "open"
for box in "Utilisateur en cours" "Code utilisateur"; do
    check_shown "after Déconnecter: $box emptied" "$(a11y_field "$APP_PID" "$box" 4)" ""
done
press Tab space
wait_exit "$APP_PID"
check "Fermer ends the program" "$EXIT_STATUS" "0"
check "after Fermer: VM_User_Button" "$(reg_value VM_User_Button)" "Fermer"

echo "== a wrong password: its message, nothing published, then SIGTERM"
reg_set VM_User_Button marker
start_app "$SITE"
WID=$(wait_window "$APP_PID" "$CAPTION") || check "window shown" "none" "$CAPTION..."
wait_ready || check "window ready with the keyboard" no yes
type_text MD
press Tab
type_text S3CRET
press Tab
# The message box is a second window, titled with the window's caption.
MSG=$(wait_other_window "$APP_PID" "$WID") || true
check "message box title" "$([ -n "$MSG" ] && xdotool getwindowname "$MSG" | cut -c1-${#CAPTION})" "$CAPTION"
check_shown "message box text" "$(a11y_message "$APP_PID" | cut -d'|' -f2)" "Mot de passe incorrect."
if [ -n "$MSG" ]; then
    wait_keyboard "$MSG" || check "the message box has the keyboard" no yes
    press Return
fi
check "nothing published" "$(reg_value VM_User_Button)" "marker"
kill -TERM "$APP_PID"
wait_exit "$APP_PID"
check "SIGTERM ends the program" "$EXIT_STATUS" "0"
check "SIGTERM records nothing" "$(reg_value VM_User_Button)" "marker"

echo "== connect, then the close box"
log_in " - "
python3 "$E2E_DIR/wm_delete.py" "$WID"
wait_exit "$APP_PID"
check "the close box ends the program" "$EXIT_STATUS" "0"
check "after the close box: VM_User_Button" "$(reg_value VM_User_Button)" "Fermer"
check "after the close box: VM_User stays published" "$(reg_value VM_User)" "MD"

echo "== the user left published is shown at the next start; /close ends it after a connection"
reg_set VM_User_Button marker
log_in "MD - Marie DUVAL-LEFÈVRE" --station /close
wait_exit "$APP_PID"
check "/close ends the program" "$EXIT_STATUS" "0"
check "after /close: VM_User_Button" "$(reg_value VM_User_Button)" "Connecter"
check "after /close: VM_User_Id" "$(reg_value VM_User_Id)" "00007"

echo "== an empty user file: the seeded administrator LB / JX logs in"
SITE="$WORK/empty"
make_site "$SITE"
reg_set VM_User_Button marker
start_app "$SITE"
WID=$(wait_window "$APP_PID" "$CAPTION") || check "window shown" "none" "$CAPTION..."
wait_ready || check "window ready with the keyboard" no yes
type_text LB
press Tab
type_text JX
press Tab space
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

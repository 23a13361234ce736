#!/usr/bin/env bash
# A site whose configuration chain is broken: the real tools-user shows one message box, titled as
# the window is at that moment, and ends once it is dismissed, without its window ever being mapped.
# lib.sh runs this script again under its own X server.
source "$(dirname "$0")/lib.sh"

VERSIONED='Zodov Uvodizovora - '

# run_broken_site NAME TITLE_PREFIX TEXT MAKE_SITE_OPTIONS...
run_broken_site() {
    local name=$1 title=$2 text=$3
    shift 3
    echo "== $name"
    make_site "$WORK/$name" "$@"
    reg_set VM_User_Button marker
    start_app "$WORK/$name"

    # Watch every visible window of the program until it ends: the only one must be the message
    # box; the login window (316 x 205) must never be mapped.
    local deadline=$((SECONDS + 20)) msg="" main_seen=no wid dismissed=no
    while kill -0 "$APP_PID" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do
        for wid in $(visible_windows "$APP_PID"); do
            if [ "$(window_size "$wid")" == "316x205" ]; then
                main_seen=yes
            elif [ -z "$msg" ]; then
                msg=$wid
                check "$name: message title" "$(xdotool getwindowname "$wid" | cut -c1-${#title})" "$title"
                check_shown "$name: message text" "$(a11y_message "$APP_PID" | cut -d'|' -f2)" "$text"
            fi
        done
        if [ -n "$msg" ] && [ "$dismissed" == no ]; then
            focus_window "$msg"
            press Return
            dismissed=yes
        fi
        sleep 0.1
    done
    check "$name: a message box was shown" "$([ -n "$msg" ] && echo yes || echo no)" "yes"
    check "$name: the login window was never mapped" "$main_seen" "no"
    wait_exit "$APP_PID" 10
    check "$name: the program ends with status 0" "$EXIT_STATUS" "0"
    check "$name: nothing recorded" "$(reg_value VM_User_Button)" "marker"
    check "$name: no user seeded" "$("$TOOLS_USER_BIN_DIR/tools-user-db" list "$WORK/$name/data/FVEL000.bt6")" ""
}

REFUSED='Connexion impossible à la base de données.\r\n\r\nErreur: '
run_broken_site no-config-ini "Tools User" "Dossier Config non trouvé." --no-config-ini
run_broken_site data-folder-without-separator "$VERSIONED" "${REFUSED}12" --data-no-separator
run_broken_site no-engine-library "$VERSIONED" "${REFUSED}20" --no-engine

# A termination signal while start-up's message waits for a person ends the program all the same.
echo "== terminated-during-message"
make_site "$WORK/terminated" --no-config-ini
reg_set VM_User_Button marker
start_app "$WORK/terminated"
wait_other_window "$APP_PID" "" >/dev/null
kill -TERM "$APP_PID"
wait_exit "$APP_PID" 10
check "terminated-during-message: the program ends with status 0" "$EXIT_STATUS" "0"
check "terminated-during-message: nothing recorded" "$(reg_value VM_User_Button)" "marker"

e2e_finish

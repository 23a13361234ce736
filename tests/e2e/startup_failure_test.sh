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
    expect_no_window_start "$name" "$title" "$text"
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

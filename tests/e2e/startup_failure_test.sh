#!/usr/bin/env bash
# A site whose configuration chain is broken: the real tools-user shows one message box, titled as
# the window is at that moment, and ends once it is dismissed, without its window ever being mapped.
# lib.sh gives it an X server of its own.
source "$(dirname "$0")/lib.sh"

VERSIONED='Zodov Uvodizovora - '

# run_broken_site NAME TITLE_PREFIX TEXT STATUS ERROR_LINE MAKE_SITE_OPTIONS...
run_broken_site() {
    local name=$1 title=$2 text=$3 status=$4 line=$5
    shift 5
    echo "== $name"
    make_site "$WORK/$name" "$@"
    expect_no_window_start "$name" "$title" "$text" "$status" "$line"
}

REFUSED='Connexion impossible à la base de données.\r\n\r\nErreur: '
run_broken_site no-config-ini "Tools User" "Dossier Config non trouvé." 2 \
    "tools-user: no configuration folder: no [Site] Dossier_Config_Global in $WORK/no-config-ini/app/Settings/VM3_Config.ini" \
    --no-config-ini
run_broken_site data-folder-without-separator "$VERSIONED" "${REFUSED}12" 4 \
    "tools-user: the user file $WORK/data-folder-without-separator/dataFVEL000.bt6 could not be opened: status 12: no such file" \
    --data-no-separator
run_broken_site no-engine-library "$VERSIONED" "${REFUSED}20" 4 \
    "tools-user: the user file $WORK/no-engine-library/data/FVEL000.bt6 could not be opened: status 20: the record engine cannot start or the server cannot be reached" --no-engine
echo "== no-system-ini"
make_site "$WORK/no-system-ini"
rm "$WORK/no-system-ini/cfg/VM3_Systeme.ini"
expect_no_window_start no-system-ini "Tools User" "Dossier Data non trouvé." 3 \
    "tools-user: no data folder: no [Base_01] Dossier_Data in $WORK/no-system-ini/cfg/VM3_Systeme.ini"

# A termination signal while start-up's message waits for a person ends the program all the same,
# with the status of the failure.
echo "== terminated-during-message"
make_site "$WORK/terminated" --no-config-ini
reg_set VM_User_Button marker
start_app "$WORK/terminated"
wait_other_window "$APP_PID" "" >/dev/null
kill -TERM "$APP_PID"
wait_exit "$APP_PID" 10
check "terminated-during-message: the program ends with the failure's status" "$EXIT_STATUS" "2"
check "terminated-during-message: nothing recorded" "$(reg_value VM_User_Button)" "marker"

# --help and --version answer without a display and open no window.
echo "== --help and --version"
VERSION_LINE=$(env -u DISPLAY "$TOOLS_USER_BIN_DIR/tools-user" --version 2>&1) && status=0 || status=$?
check "--version: exit status" "$status" "0"
make_site "$WORK/shown"
start_app "$WORK/shown"
WID=$(wait_window "$APP_PID" "$VERSIONED") || check "window shown" none shown
check "--version prints the version of the window's title" "$VERSION_LINE" \
    "tools-user ${WID:+$(xdotool getwindowname "$WID" | cut -c$((${#VERSIONED} + 1))-)}"
kill -TERM "$APP_PID"
wait_exit "$APP_PID"
HELP=$(env -u DISPLAY "$TOOLS_USER_BIN_DIR/tools-user" --help 2>&1) && status=0 || status=$?
check "--help: exit status" "$status" "0"
check "--help: a usage line first" "$(printf '%s\n' "$HELP" | head -n 1)" "Usage: tools-user [/Close]"

e2e_finish

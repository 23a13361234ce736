#!/usr/bin/env bash
# The station's environment broken in ways the configuration checks do not name: a Settings
# folder that is a file, an engine library that is not a library or lacks BTRCALL, and no display
# at all. Each must end in bounded time with a message and write nothing.
source "$(dirname "$0")/lib.sh"

VERSIONED='Zodov Uvodizovora - '

REFUSED='Connexion impossible à la base de données.\r\n\r\nErreur: '

# run_broken_site NAME TITLE_PREFIX TEXT STATUS ERROR_LINE: the site in $WORK/NAME is already made
# and broken.
run_broken_site() {
    echo "== $1"
    expect_no_window_start "$@"
}

# Settings is a file where the folder should be: the configuration cannot be read.
make_site "$WORK/settings-file"
rm -r "$WORK/settings-file/app/Settings"
printf '[Site]\r\nDossier_Config_Global=%s/\r\n' "$WORK/settings-file/cfg" >"$WORK/settings-file/app/Settings"
run_broken_site settings-file "Tools User" "Dossier Config non trouvé." 2 \
    "tools-user: no configuration folder: no [Site] Dossier_Config_Global in $WORK/settings-file/app/Settings/VM3_Config.ini"

# The engine library beside the program is text, then a real library without BTRCALL: a failed
# open, as when it is missing (the library path holds no other copy).
make_site "$WORK/engine-text"
printf 'not a library\n' >"$WORK/engine-text/app/libwbtrv32.so"
run_broken_site engine-text "$VERSIONED" "${REFUSED}20" 4 \
    "tools-user: the user file $WORK/engine-text/data/FVEL000.bt6 could not be opened: status 20: the record engine cannot start or the server cannot be reached"

make_site "$WORK/engine-without-btrcall"
cp "$(ldconfig -p | sed -n 's/.*libsqlite3.so.0 (libc6,x86-64) => //p' | head -n 1)" \
    "$WORK/engine-without-btrcall/app/libwbtrv32.so"
run_broken_site engine-without-btrcall "$VERSIONED" "${REFUSED}20" 4 \
    "tools-user: the user file $WORK/engine-without-btrcall/data/FVEL000.bt6 could not be opened: status 20: the record engine cannot start or the server cannot be reached"

# No display: the program cannot show anything; it must end by itself (never abort), say in one
# line what to do, and record nothing.
make_site "$WORK/no-display"
add_user "$WORK/no-display" 00002 JD "Jean Dupont" 555 pw
while IFS='|' read -r label environment line; do
    echo "== no display: $label"
    reg_set VM_User_Button marker
    # shellcheck disable=SC2086
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM $environment timeout 20 \
        "$WORK/no-display/app/tools-user" >"$WORK/no-display.log" 2>&1 </dev/null && status=0 || status=$?
    check "no display, $label: ends with status 1" "$status" "1"
    check "no display, $label: says so in one line" "$(cat "$WORK/no-display.log")" "$line"
    check "no display, $label: nothing recorded" "$(reg_value VM_User_Button)" "marker"
done <<CASES
nothing set||tools-user: no display: neither DISPLAY (X11) nor WAYLAND_DISPLAY (Wayland) names one (run it in a desktop session, or under xvfb-run)
X11 asked for|QT_QPA_PLATFORM=xcb|tools-user: no display: QT_QPA_PLATFORM asks for X11 and DISPLAY is not set (set DISPLAY, or unset QT_QPA_PLATFORM to use a Wayland display)
Wayland asked for, an X display there|QT_QPA_PLATFORM=wayland DISPLAY=$DISPLAY|tools-user: no display: QT_QPA_PLATFORM asks for Wayland and WAYLAND_DISPLAY names no Wayland display (run it in a Wayland session, or unset QT_QPA_PLATFORM to use X11 through DISPLAY)
Wayland asked for, a name that is no socket|QT_QPA_PLATFORM=wayland WAYLAND_DISPLAY=nowhere XDG_RUNTIME_DIR=$WORK|tools-user: no display: QT_QPA_PLATFORM asks for Wayland and WAYLAND_DISPLAY names no Wayland display (run it in a Wayland session, or unset QT_QPA_PLATFORM to use X11 through DISPLAY)
CASES
check "no display: the user file is unchanged" \
    "$("$TOOLS_USER_BIN_DIR/tools-user-db" list "$WORK/no-display/data/FVEL000.bt6" | cut -f2)" "00002"

e2e_finish

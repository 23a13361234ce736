#!/usr/bin/env bash
# Which window system the window uses: X11 whenever there is an X display, also inside a Wayland
# session, and Wayland natively when that is the only display. A private Weston (headless) stands
# for the Wayland session; without Weston these checks are skipped.
# lib.sh gives it an X server of its own.
source "$(dirname "$0")/lib.sh"

CAPTION='Zodov Uvodizovora - '
SITE="$WORK/site"
make_site "$SITE"

if ! command -v weston >/dev/null; then
    echo "note: weston is not installed; the Wayland cases are not run"
    SKIPPED=$((SKIPPED + 4))
    e2e_finish
    exit $?
fi

# A Wayland compositor of our own, on a socket in a private runtime folder.
export XDG_RUNTIME_DIR="$WORK/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"
weston --backend=headless-backend.so --socket=wayland-e2e --idle-time=0 --no-config \
    >"$WORK/weston.log" 2>&1 &
STARTED_PIDS+=("$!")
wait_until 20 test -S "$XDG_RUNTIME_DIR/wayland-e2e" || true
check "weston is up" "$([ -S "$XDG_RUNTIME_DIR/wayland-e2e" ] && echo yes)" "yes"

echo "== an X display inside a Wayland session: the window is an X11 window"
# QT_QPA_PLATFORM empty, as in a desktop session: the program chooses.
QT_QPA_PLATFORM='' WAYLAND_DISPLAY=wayland-e2e XDG_SESSION_TYPE=wayland start_app "$SITE"
WID=$(wait_window "$APP_PID" "$CAPTION") || true
check "the window is on the X display" "$([ -n "$WID" ] && echo yes)" "yes"
kill -TERM "$APP_PID"
wait_exit "$APP_PID"
check "it ends with status 0" "$EXIT_STATUS" "0"

echo "== only a Wayland display: the window runs natively"
env -u DISPLAY -u QT_QPA_PLATFORM WAYLAND_DISPLAY=wayland-e2e XDG_SESSION_TYPE=wayland \
    "$SITE/app/tools-user" >"$WORK/app.log" 2>&1 &
APP_PID=$!
STARTED_PIDS+=("$APP_PID")
# Shown means a screen reader finds the window's code box on screen; it is on no X display.
shown_or_ended() {
    process_ended "$APP_PID" && return 0
    if [ "${E2E_A11Y:-0}" != 1 ]; then
        SHOWN=running
    elif [ "$(has_state "$(a11y_field "$APP_PID" "Code utilisateur" 3)" showing)" == yes ]; then
        SHOWN=showing
    fi
    [ -n "$SHOWN" ]
}
SHOWN=""
wait_until 20 shown_or_ended || true
check "the window is shown through Wayland" "$SHOWN" "$([ "${E2E_A11Y:-0}" == 1 ] && echo showing || echo running)"
check "no X window of it" "$(visible_windows "$APP_PID" | wc -l)" "0"
kill -TERM "$APP_PID"
wait_exit "$APP_PID"
check "it ends with status 0" "$EXIT_STATUS" "0"

e2e_finish

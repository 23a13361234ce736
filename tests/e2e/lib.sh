# Shared by the end-to-end tests: temporary sites, the real program under a private X server,
# the session values read back with tools-user-reg, and waits that are always bounded.
# Sourced by each tests/e2e/*_test.sh; ctest sets TOOLS_USER_BIN_DIR.

set -euo pipefail

: "${TOOLS_USER_BIN_DIR:?TOOLS_USER_BIN_DIR must name the folder holding tools-user and libwbtrv32.so}"
E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
KEY='HKLM\Software\Quintalis\Velmora\User'

# Runs the calling script again under its own X server (CI has no display and no terminal). Where
# the accessibility bus and GLib's Python bindings are installed, the script also gets a D-Bus
# session of its own, so that it can read the window as a screen reader does.
e2e_under_xvfb() {
    if [ -z "${E2E_UNDER_XVFB:-}" ]; then
        # Scripts run side by side: each starts its search for a free display at a number of its own.
        # -noreset: by default the server resets whenever its last client leaves, and refuses the
        # connections that arrive meanwhile; between two runs of the program that happens often.
        local xvfb_run=(xvfb-run -a -n $((100 + $$ % 800)) -s "-screen 0 1024x768x24 -noreset")
        local inner=(bash "$0" "$@") a11y=0
        if command -v dbus-run-session >/dev/null && [ -x /usr/libexec/at-spi-bus-launcher ] &&
            /usr/bin/python3 -c 'from gi.repository import Gio' 2>/dev/null; then
            inner=(dbus-run-session -- "${inner[@]}")
            a11y=1
        fi
        # The program must not find a desktop session or an accessibility bus of the caller's.
        exec timeout --kill-after=10 540 "${xvfb_run[@]}" env -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
            E2E_UNDER_XVFB=1 E2E_A11Y=$a11y QT_QPA_PLATFORM=xcb "${inner[@]}" </dev/null
    fi
}

e2e_under_xvfb "$@"

# Under the sanitizer build, leaks inside system libraries are not ours to report.
# These options come last, so that they win over the suite-wide ones (LeakSanitizer reads one
# suppressions file: this one holds what the real window loads).
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$E2E_DIR/lsan.supp:print_suppressions=0:fast_unwind_on_malloc=0"

WORK=$(mktemp -d /tmp/tools-user-e2e.XXXXXX)
export VELMORA_REGISTRY_DIR="$WORK/registry"
mkdir -p "$VELMORA_REGISTRY_DIR"
STARTED_PIDS=()
PASSED=0
FAILED=0
SKIPPED=0

# The accessibility bus, for the checks that read what the window shows.
if [ "${E2E_A11Y:-0}" == 1 ]; then
    # In a process group of its own, so that the cleanup ends the bus daemon the launcher starts too
    # (killing the launcher alone leaves that daemon running, holding its inotify instances).
    setsid /usr/libexec/at-spi-bus-launcher --launch-immediately >"$WORK/a11y-bus.log" 2>&1 &
    A11Y_GROUP=$!
    export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
else
    echo "note: no accessibility bus (at-spi2-core, dbus-daemon, python3-gi); what the window shows is not read"
fi

e2e_cleanup() {
    local pid
    if [ -n "${A11Y_GROUP:-}" ]; then
        kill -KILL -- "-$A11Y_GROUP" 2>/dev/null || true
        wait "$A11Y_GROUP" 2>/dev/null || true
    fi
    for pid in "${STARTED_PIDS[@]}"; do
        if kill -KILL "$pid" 2>/dev/null; then
            wait "$pid" 2>/dev/null || true
        fi
    done
    rm -rf "$WORK"
}
trap e2e_cleanup EXIT

check() {  # check LABEL ACTUAL EXPECTED
    if [ "$2" == "$3" ]; then
        PASSED=$((PASSED + 1))
    else
        FAILED=$((FAILED + 1))
        echo "FAIL: $1: got '$2', expected '$3'"
        if [ -s "$WORK/app.log" ]; then
            echo "  the program's output:"
            sed 's/^/    /' "$WORK/app.log" | tail -n 20
        fi
    fi
}

# check_shown LABEL ACTUAL EXPECTED: a check of what the window shows, read from the accessibility
# bus; counted as skipped where there is none.
check_shown() {
    if [ "${E2E_A11Y:-0}" == 1 ]; then
        check "$@"
    else
        SKIPPED=$((SKIPPED + 1))
    fi
}

e2e_finish() {
    echo "$PASSED passed, $FAILED failed, $SKIPPED skipped"
    [ "$FAILED" -eq 0 ]
}

# make_site DIR [--no-config-ini] [--cfg-no-separator] [--data-no-separator] [--no-engine]
# A program folder DIR/app with the real tools-user, its engine library and Settings/VM3_Config.ini,
# a global configuration folder DIR/cfg with VM3_Systeme.ini and a data folder DIR/data with an
# empty user file.
make_site() {
    local dir=$1 config_ini=1 cfg_sep=/ data_sep=/ engine=1
    shift
    for option in "$@"; do
        case $option in
            --no-config-ini) config_ini=0 ;;
            --cfg-no-separator) cfg_sep= ;;
            --data-no-separator) data_sep= ;;
            --no-engine) engine=0 ;;
            *) echo "make_site: unknown option $option" >&2; return 2 ;;
        esac
    done
    mkdir -p "$dir/app/Settings" "$dir/cfg" "$dir/data"
    cp "$TOOLS_USER_BIN_DIR/tools-user" "$dir/app/"
    [ "$engine" -eq 0 ] || cp "$TOOLS_USER_BIN_DIR/libwbtrv32.so" "$dir/app/"
    [ "$config_ini" -eq 0 ] || printf '[Site]\r\nDossier_Config_Global=%s\r\n' "$dir/cfg$cfg_sep" \
        >"$dir/app/Settings/VM3_Config.ini"
    printf '[Base_01]\r\nDossier_Data=%s\r\n' "$dir/data$data_sep" >"$dir/cfg/VM3_Systeme.ini"
    "$TOOLS_USER_BIN_DIR/tools-user-db" create "$dir/data/FVEL000.bt6" >/dev/null
}

# add_user DIR CODE INITIALS NAME RIGHTS PASSWORD: the password goes through standard input only.
add_user() {
    printf '%s\n' "$6" | "$TOOLS_USER_BIN_DIR/tools-user-db" add "$1/data/FVEL000.bt6" \
        --code "$2" --initials "$3" --name "$4" --rights "$5" --password-stdin >/dev/null
}

# A session value as the suite's other programs read it; "<absent>" when there is none.
reg_value() {
    local out
    if ! out=$("$TOOLS_USER_BIN_DIR/tools-user-reg" query "$KEY" /v "$1" 2>/dev/null); then
        echo "<absent>"
        return
    fi
    printf '%s\n' "$out" | sed -n "s/^    $1    REG_SZ    //p" | sed 's/[[:space:]]*$//'
}

reg_set() {
    "$TOOLS_USER_BIN_DIR/tools-user-reg" add "$KEY" /v "$1" /t REG_SZ /d "$2" /f >/dev/null
}

# start_app DIR [ARGS...]: starts the copied program; its pid in APP_PID. It says "ready" on its
# error output once its window is shown with the keyboard focus in the code box (wait_ready).
start_app() {
    local dir=$1
    shift
    TOOLS_USER_REPORT_READY=1 "$dir/app/tools-user" "$@" >"$WORK/app.log" 2>&1 &
    APP_PID=$!
    STARTED_PIDS+=("$APP_PID")
}

# wait_ready [SECONDS]: waits until the program started last has its window up, focus in TextUser.
wait_ready() {
    local deadline=$((SECONDS + ${1:-20}))
    while ! grep -q '^ready ' "$WORK/app.log" 2>/dev/null; do
        if [ "$SECONDS" -ge "$deadline" ] || ! kill -0 "$APP_PID" 2>/dev/null; then
            return 1
        fi
        sleep 0.1
    done
}

# The visible top-level windows of a process, one id a line.
visible_windows() {
    xdotool search --onlyvisible --pid "$1" 2>/dev/null || true
}

window_size() {
    xdotool getwindowgeometry "$1" 2>/dev/null | sed -n 's/^ *Geometry: //p'
}

# wait_window PID TITLE_PREFIX [SECONDS]: prints the id of a visible window of PID whose title
# starts with TITLE_PREFIX; fails when none shows up in time.
wait_window() {
    local pid=$1 prefix=$2 deadline=$((SECONDS + ${3:-20})) wid
    while [ "$SECONDS" -lt "$deadline" ]; do
        for wid in $(visible_windows "$pid"); do
            case "$(xdotool getwindowname "$wid" 2>/dev/null)" in
                "$prefix"*) echo "$wid"; return 0 ;;
            esac
        done
        kill -0 "$pid" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

# wait_other_window PID WID [SECONDS]: prints the id of a visible window of PID other than WID
# (a message box); fails when none shows up in time.
wait_other_window() {
    local pid=$1 main=$2 deadline=$((SECONDS + ${3:-10})) wid
    while [ "$SECONDS" -lt "$deadline" ]; do
        for wid in $(visible_windows "$pid"); do
            [ "$wid" == "$main" ] || { echo "$wid"; return 0; }
        done
        kill -0 "$pid" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

# wait_exit PID [SECONDS]: waits for the process to end; its exit status in EXIT_STATUS, or
# "running" when it is still there (run in this shell, not in $(...), which cannot wait for it).
wait_exit() {
    local pid=$1 deadline=$((SECONDS + ${2:-10}))
    while kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do
        sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
        EXIT_STATUS=running
        return
    fi
    EXIT_STATUS=0
    wait "$pid" || EXIT_STATUS=$?
}

# wait_value NAME EXPECTED [SECONDS]: the program writes on its own time; waits until it has.
wait_value() {
    local deadline=$((SECONDS + ${3:-10}))
    while [ "$(reg_value "$1")" != "$2" ] && [ "$SECONDS" -lt "$deadline" ]; do
        sleep 0.1
    done
}

# wait_keyboard WID [SECONDS]: waits until the X server gives the keyboard to window WID. The tests
# never move the keyboard themselves: the program must take it (there is no window manager here).
wait_keyboard() {
    local deadline=$((SECONDS + ${2:-10}))
    while [ "$(xdotool getwindowfocus 2>/dev/null)" != "$1" ]; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.1
    done
}

# wait_unmapped WID [SECONDS]: waits until window WID is no longer shown (a message box dismissed).
wait_unmapped() {
    local deadline=$((SECONDS + ${2:-10}))
    while xdotool search --onlyvisible --pid "$APP_PID" 2>/dev/null | grep -qx "$1"; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.1
    done
}

# Keys as a machine sends them: no delay between keys, each press and release in one batch.
# Every key goes to the window that has the keyboard, in order.
type_text() {
    xdotool type --delay 0 -- "$1"
}
press() {
    xdotool key --delay 0 "$@"
}

# Where a person clicks: the centre of each control, in the window's own pixels.
declare -A CONTROL_CENTRE=([TextUser]="228 89" [TextPassWord]="228 121" [CommandConnecter]="274 188"
    [CommandDeconnecter]="190 188" [CommandFermer]="106 188")

# xdo_click WID CONTROL: the xdotool words of a click on the control (press and release at once),
# to put in one batch with other input.
xdo_click() {
    echo "mousemove --window $1 ${CONTROL_CENTRE[$2]} click 1"
}

# --- What the window shows, read as a screen reader does (only with E2E_A11Y=1) ---

# The accessible objects of a process, one a line: ROLE, NAME, STATES, TEXT, tab-separated.
a11y_dump() {
    [ "${E2E_A11Y:-0}" == 1 ] || return 0
    timeout 20 /usr/bin/python3 "$E2E_DIR/a11y_dump.py" "$1" 2>/dev/null || true
}

# a11y_field PID NAME FIELD: field 3 (states) or 4 (text) of the control (not the label) that a
# screen reader names NAME: a button's caption, a text box's label; "<absent>" when there is none.
a11y_field() {
    a11y_dump "$1" | awk -F'\t' -v name="$2" -v field="$3" '
        $2 == name && $1 !~ /label$/ { print $field; found = 1; exit }
        END { if (!found) print "<absent>" }'
}

# wait_state PID NAME STATE [SECONDS]: waits until the control NAME has STATE (see a11y_dump.py);
# prints its states as last read. Without the accessibility bus it prints nothing at once.
wait_state() {
    [ "${E2E_A11Y:-0}" == 1 ] || return 0
    local deadline=$((SECONDS + ${4:-10})) states
    while states=$(a11y_field "$1" "$2" 3); [ "$(has_state "$states" "$3")" == no ] && [ "$SECONDS" -lt "$deadline" ]; do
        sleep 0.2
    done
    echo "$states"
}

# has_state STATES STATE: "yes" when the comma-separated STATES hold STATE.
has_state() {
    case ",$1," in *",$2,"*) echo yes ;; *) echo no ;; esac
}

# a11y_message PID: the message box on screen as "TITLE|TEXT", waiting up to 10 s for it.
a11y_message() {
    [ "${E2E_A11Y:-0}" == 1 ] || return 0
    local deadline=$((SECONDS + 10)) found=""
    while [ -z "$found" ] && [ "$SECONDS" -lt "$deadline" ]; do
        found=$(a11y_dump "$1" | awk -F'\t' '
            $1 ~ /^ *alert/ { title = $2; inside = 1; next }
            inside && $1 ~ /^ *label$/ && $2 != "" { print title "|" $2; exit }')
        [ -n "$found" ] || sleep 0.2
    done
    echo "$found"
}

# expect_no_window_start NAME TITLE_PREFIX TEXT STATUS ERROR_LINE: starts the program of the site
# $WORK/NAME, already made and broken, and watches every visible window of it until it ends: the
# only one must be a message box titled TITLE_PREFIX... (holding TEXT, when the accessibility bus is
# up), which holds the keyboard and goes with Return; the login window (316 x 205) must never be
# mapped. The program must end with STATUS, having said ERROR_LINE alone on its error output, and
# having recorded nothing and seeded no user.
expect_no_window_start() {
    local name=$1 title=$2 text=$3 status=$4 line=$5
    reg_set VM_User_Button marker
    start_app "$WORK/$name"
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
            wait_keyboard "$msg" || check "$name: the message box has the keyboard" no yes
            press Return
            dismissed=yes
        fi
        sleep 0.1
    done
    check "$name: a message box was shown" "$([ -n "$msg" ] && echo yes || echo no)" "yes"
    check "$name: the login window was never mapped" "$main_seen" "no"
    wait_exit "$APP_PID" 10
    check "$name: the program's exit status" "$EXIT_STATUS" "$status"
    check "$name: the line on the error output" "$(grep '^tools-user: ' "$WORK/app.log")" "$line"
    check "$name: nothing recorded" "$(reg_value VM_User_Button)" "marker"
    check "$name: no user seeded" "$("$TOOLS_USER_BIN_DIR/tools-user-db" list "$WORK/$name/data/FVEL000.bt6")" ""
}

# Shared by the end-to-end tests and scripts/package-test.sh: temporary sites, the real program
# under a private X server, the session values read back with tools-user-reg, and waits on what
# must become true, always bounded.
# Sourced by each tests/e2e/*_test.sh (ctest sets TOOLS_USER_BIN_DIR), which then runs in a temporary
# folder $WORK with an X server, and where it can, a D-Bus session and an accessibility bus of its own.
# `source lib.sh --helpers` only defines the helpers: no folder, no X server, no trap.

set -euo pipefail

E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
KEY='HKLM\Software\Quintalis\Velmora\User'
STARTED_PIDS=()
PASSED=0
FAILED=0
SKIPPED=0

# wait_until SECONDS COMMAND...: runs COMMAND until it succeeds; fails when it has not within SECONDS.
wait_until() {
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.1
    done
}

# start_announcing FOLDER NAME COMMAND...: starts COMMAND in the background, its output in
# FOLDER/NAME.log, and waits (20 s at most) for the first line it writes on descriptor 3 once it is
# ready; that line in ANNOUNCED, its pid in ANNOUNCER.
start_announcing() {
    local folder=$1 name=$2
    shift 2
    local fifo="$folder/$name.ready"
    mkfifo "$fifo"
    "$@" 3>"$fifo" >"$folder/$name.log" 2>&1 &
    ANNOUNCER=$!
    ANNOUNCED=
    read -r -t 20 ANNOUNCED <"$fifo" || true
    rm -f "$fifo"
    if [ -z "$ANNOUNCED" ]; then
        echo "$name did not start: $(tail -n 3 "$folder/$name.log")" >&2
        return 1
    fi
}

# x_display_start FOLDER: a private X server (1024x768) on the first free display; sets DISPLAY
# and X_PID. -noreset: by default the server resets whenever its last client leaves, and refuses
# the connections that arrive meanwhile; between two runs of the program that happens often.
x_display_start() {
    start_announcing "$1" xvfb Xvfb -displayfd 3 -screen 0 1024x768x24 -noreset -nolisten tcp || return 1
    X_PID=$ANNOUNCER
    export DISPLAY=":$ANNOUNCED"
}

# session_bus_start FOLDER: a D-Bus session of its own, in a process group of its own (the
# services it starts go with it); sets DBUS_SESSION_BUS_ADDRESS and BUS_GROUP.
session_bus_start() {
    start_announcing "$1" dbus setsid dbus-daemon --session --nofork --print-address=3 || return 1
    BUS_GROUP=$ANNOUNCER
    export DBUS_SESSION_BUS_ADDRESS=$ANNOUNCED
}

# stop_started: ends what the test started: the programs, the accessibility bus, the D-Bus
# session, the X server.
stop_started() {
    local pid group live
    # Only those not waited for yet: the pid of one that was may be another process's by now.
    live=$(jobs -p)
    for pid in "${STARTED_PIDS[@]}"; do
        if grep -qx "$pid" <<<"$live" && kill -KILL "$pid" 2>/dev/null; then
            wait "$pid" 2>/dev/null || true
        fi
    done
    STARTED_PIDS=()
    # A whole group: killing the accessibility launcher alone leaves the bus daemon it starts
    # running, holding its inotify instances.
    for group in "${A11Y_GROUP:-}" "${BUS_GROUP:-}"; do
        [ -n "$group" ] || continue
        kill -KILL -- "-$group" 2>/dev/null || kill -KILL "$group" 2>/dev/null || true
        wait "$group" 2>/dev/null || true
    done
    A11Y_GROUP=
    BUS_GROUP=
    if [ -n "${X_PID:-}" ]; then
        kill -TERM "$X_PID" 2>/dev/null || true
        wait "$X_PID" 2>/dev/null || true
        X_PID=
    fi
}

e2e_cleanup() {
    stop_started
    rm -rf "$WORK"
}

# e2e_setup: the test's folder, its registry store, X server, and where the accessibility bus and
# GLib's Python bindings are installed, a D-Bus session with that bus, so that the test can read
# the window as a screen reader does. The program finds no desktop session or bus of the caller's.
e2e_setup() {
    : "${TOOLS_USER_BIN_DIR:?TOOLS_USER_BIN_DIR must name the folder holding tools-user and libwbtrv32.so}"
    # Under the sanitizer build, leaks inside system libraries are not ours to report.
    # These options come last, so that they win over the suite-wide ones (LeakSanitizer reads one
    # suppressions file: this one holds what the real window loads).
    export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$E2E_DIR/lsan.supp:print_suppressions=0:fast_unwind_on_malloc=0"
    exec </dev/null
    unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
    export QT_QPA_PLATFORM=xcb
    WORK=$(mktemp -d /tmp/tools-user-e2e.XXXXXX)
    trap e2e_cleanup EXIT
    export VELMORA_REGISTRY_DIR="$WORK/registry"
    mkdir -p "$VELMORA_REGISTRY_DIR"
    x_display_start "$WORK" || exit 1
    E2E_A11Y=0
    if command -v dbus-daemon >/dev/null && [ -x /usr/libexec/at-spi-bus-launcher ] &&
        /usr/bin/python3 -c 'from gi.repository import Gio' 2>/dev/null; then
        session_bus_start "$WORK" || exit 1
        setsid /usr/libexec/at-spi-bus-launcher --launch-immediately >"$WORK/a11y-bus.log" 2>&1 &
        A11Y_GROUP=$!
        export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
        E2E_A11Y=1
    else
        echo "note: no accessibility bus (at-spi2-core, dbus-daemon, python3-gi); what the window shows is not read"
    fi
}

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
    # Emptied here, not by the background start's own redirection, which may come after the first
    # look at the log: a ready line of the program started before would be taken for this one's.
    : >"$WORK/app.log"
    TOOLS_USER_REPORT_READY=1 "$dir/app/tools-user" "$@" >>"$WORK/app.log" 2>&1 &
    APP_PID=$!
    STARTED_PIDS+=("$APP_PID")
}

# wait_ready [SECONDS]: waits until the program started last has its window up, focus in TextUser.
wait_ready() {
    wait_until "${1:-20}" ready_or_ended && grep -q '^ready ' "$WORK/app.log"
}
ready_or_ended() {
    grep -q '^ready ' "$WORK/app.log" 2>/dev/null || process_ended "$APP_PID"
}

process_ended() {
    ! kill -0 "$1" 2>/dev/null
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
    wait_until "${3:-20}" titled_window_or_ended "$1" "$2" && [ -n "$FOUND" ] && echo "$FOUND"
}
titled_window_or_ended() {
    local wid
    FOUND=
    for wid in $(visible_windows "$1"); do
        case "$(xdotool getwindowname "$wid" 2>/dev/null)" in
            "$2"*) FOUND=$wid; return 0 ;;
        esac
    done
    process_ended "$1"
}

# wait_other_window PID WID [SECONDS]: prints the id of a visible window of PID other than WID
# (a message box); fails when none shows up in time.
wait_other_window() {
    wait_until "${3:-10}" other_window_or_ended "$1" "$2" && [ -n "$FOUND" ] && echo "$FOUND"
}
other_window_or_ended() {
    local wid
    FOUND=
    for wid in $(visible_windows "$1"); do
        [ "$wid" == "$2" ] || { FOUND=$wid; return 0; }
    done
    process_ended "$1"
}

# wait_exit PID [SECONDS]: waits for the process to end; its exit status in EXIT_STATUS, or
# "running" when it is still there (run in this shell, not in $(...), which cannot wait for it).
wait_exit() {
    if ! wait_until "${2:-10}" process_ended "$1"; then
        EXIT_STATUS=running
        return
    fi
    EXIT_STATUS=0
    wait "$1" || EXIT_STATUS=$?
}

# wait_value NAME EXPECTED [SECONDS]: the program writes on its own time; waits until it has. It
# never fails: the checks that follow say what was found instead.
wait_value() {
    wait_until "${3:-10}" value_is "$1" "$2" || true
}
value_is() {
    [ "$(reg_value "$1")" == "$2" ]
}

# wait_keyboard WID [SECONDS]: waits until the X server gives the keyboard to window WID. The tests
# never move the keyboard themselves: the program must take it (there is no window manager here).
wait_keyboard() {
    wait_until "${2:-10}" has_keyboard "$1"
}
has_keyboard() {
    [ "$(xdotool getwindowfocus 2>/dev/null)" == "$1" ]
}

# wait_unmapped WID [SECONDS]: waits until window WID is no longer shown (a message box dismissed).
wait_unmapped() {
    wait_until "${2:-10}" unmapped "$1"
}
unmapped() {
    ! visible_windows "$APP_PID" | grep -qx "$1"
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
    STATES=
    wait_until "${4:-10}" control_has_state "$1" "$2" "$3" || true
    echo "$STATES"
}
control_has_state() {
    STATES=$(a11y_field "$1" "$2" 3)
    [ "$(has_state "$STATES" "$3")" == yes ]
}

# has_state STATES STATE: "yes" when the comma-separated STATES hold STATE.
has_state() {
    case ",$1," in *",$2,"*) echo yes ;; *) echo no ;; esac
}

# a11y_message PID: the message box on screen as "TITLE|TEXT", waiting up to 10 s for it.
a11y_message() {
    [ "${E2E_A11Y:-0}" == 1 ] || return 0
    MESSAGE=
    wait_until 10 message_shown "$1" || true
    echo "$MESSAGE"
}
message_shown() {
    MESSAGE=$(a11y_dump "$1" | awk -F'\t' '
        $1 ~ /^ *alert/ { title = $2; inside = 1; next }
        inside && $1 ~ /^ *label$/ && $2 != "" { print title "|" $2; exit }')
    [ -n "$MESSAGE" ]
}

# expect_no_window_start NAME TITLE_PREFIX TEXT STATUS ERROR_LINE: starts the program of the site
# $WORK/NAME, already made and broken, and watches every visible window of it until it ends: the
# only one must be a message box titled TITLE_PREFIX... (holding TEXT, when the accessibility bus is
# up), which holds the keyboard and goes with Return; the login window (316 x 205) must never be
# mapped. The program must end with STATUS, having said ERROR_LINE alone on its error output (an
# ERROR_LINE that ends with ": <words>" stands for the engine's own words, if it gives any), and
# having recorded nothing and seeded no user.
expect_no_window_start() {
    local name=$1 status=$4 line=$5
    reg_set VM_User_Button marker
    start_app "$WORK/$name"
    WATCHED_MESSAGE=""
    MAIN_SEEN=no
    wait_until 20 watch_start_until_ended "$@" || true
    check "$name: a message box was shown" "$([ -n "$WATCHED_MESSAGE" ] && echo yes || echo no)" "yes"
    check "$name: the login window was never mapped" "$MAIN_SEEN" "no"
    wait_exit "$APP_PID" 10
    check "$name: the program's exit status" "$EXIT_STATUS" "$status"
    check "$name: the line on the error output" "$(error_line_as "$(grep '^tools-user: ' "$WORK/app.log")" "$line")" \
        "$line"
    check "$name: nothing recorded" "$(reg_value VM_User_Button)" "marker"
    check "$name: no user seeded" "$("$TOOLS_USER_BIN_DIR/tools-user-db" list "$WORK/$name/data/FVEL000.bt6")" ""
}

# error_line_as ACTUAL EXPECTED: ACTUAL, or EXPECTED itself when EXPECTED ends with ": <words>" and
# ACTUAL is the same line with the engine's own words in their place (libpq's, which vary), or
# without them where the engine gives none.
error_line_as() {
    local actual=$1 expected=$2 head
    if [[ $expected == *': <words>' ]]; then
        head=${expected%<words>}
        if [[ $actual == "${head%: }" || (${actual:0:${#head}} == "$head" && ${#actual} -gt ${#head}) ]]; then
            echo "$expected"
            return
        fi
    fi
    echo "$actual"
}

# watch_start_until_ended NAME TITLE_PREFIX TEXT: one look at the windows of the program started
# last: notes a mapped login window (MAIN_SEEN), checks the first message box and dismisses it
# with Return (WATCHED_MESSAGE); true once the program has ended.
watch_start_until_ended() {
    local name=$1 title=$2 text=$3 wid
    for wid in $(visible_windows "$APP_PID"); do
        if [ "$(window_size "$wid")" == "316x205" ]; then
            MAIN_SEEN=yes
        elif [ -z "$WATCHED_MESSAGE" ]; then
            WATCHED_MESSAGE=$wid
            check "$name: message title" "$(xdotool getwindowname "$wid" | cut -c1-${#title})" "$title"
            check_shown "$name: message text" "$(a11y_message "$APP_PID" | cut -d'|' -f2)" "$text"
            wait_keyboard "$wid" || check "$name: the message box has the keyboard" no yes
            press Return
        fi
    done
    process_ended "$APP_PID"
}

# Sourced with --helpers, the caller makes its own folder and display.
[ "${1:-}" == --helpers ] || e2e_setup

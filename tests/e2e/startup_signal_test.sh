#!/usr/bin/env bash
# A termination signal while start-up reads the site: against a record server that takes the
# connection and never answers, the real tools-user must end at once, before the engine gives up
# (which would show "Erreur: 20" and write its error line), with status 0, having shown no window
# and recorded nothing.
# lib.sh gives it an X server of its own.
source "$(dirname "$0")/lib.sh"

# A listener that accepts each connection, says so, and never answers.
python3 -c '
import signal, socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(16)
print("port", s.getsockname()[1], flush=True)
held = []
while True:
    c, _ = s.accept()
    held.append(c)
    print("accepted", flush=True)' >"$WORK/silent.log" 2>&1 &
SILENT_PID=$!
STARTED_PIDS+=("$SILENT_PID")
wait_until 20 grep -q '^port ' "$WORK/silent.log" || check "silent listener" "$(cat "$WORK/silent.log")" "port ..."
PORT=$(sed -n 's/^port //p' "$WORK/silent.log")

SITE="$WORK/site"
make_site "$SITE"
printf 'velmora-record-link 1\nhost=127.0.0.1 port=%s dbname=velmora user=station\n' "$PORT" >"$SITE/data/FVEL000.bt6"
reg_set VM_User_Button marker

echo "== SIGTERM while the site is read"
start_app "$SITE"
wait_until 20 grep -q '^accepted' "$WORK/silent.log" || check "the station reached the server" no yes
kill -TERM "$APP_PID"
MESSAGE_SEEN=no
watch_for_windows() {
    [ -z "$(visible_windows "$APP_PID")" ] || MESSAGE_SEEN=yes
    process_ended "$APP_PID"
}
wait_until 20 watch_for_windows || true
wait_exit "$APP_PID" 1
check "the program ends with status 0" "$EXIT_STATUS" "0"
check "no window or message was shown" "$MESSAGE_SEEN" "no"
check "it ended before the engine gave up (no error line)" "$(grep -c '^tools-user: ' "$WORK/app.log")" "0"
check "nothing recorded" "$(reg_value VM_User_Button)" "marker"

e2e_finish

# The start-up measurements' shared pieces, sourced by scripts/bench.sh and
# scripts/startup-profile.sh (which set $work, a scratch folder of their own).

# A site with USERS users in DIR, the programs taken from the build folder FROM: the program's
# folder, its configuration chain, an empty registry folder and a record file filled in one SQLite
# transaction (the engine's layout: key 0 is bytes 0 to 9 of each 1000-byte record). With no user
# the file is left empty, for the program to seed its administrator at its first start.
#   make_site DIR USERS FROM
make_site() {
    local dir=$1 users=$2 from=$3
    mkdir -p "$dir/app/Settings" "$dir/cfg" "$dir/data" "$dir/registry"
    cp "$from/tools-user" "$from/libwbtrv32.so" "$dir/app/"
    printf '[Site]\r\nDossier_Config_Global=%s/\r\n' "$dir/cfg" >"$dir/app/Settings/VM3_Config.ini"
    printf '[Base_01]\r\nDossier_Data=%s/\r\n' "$dir/data" >"$dir/cfg/VM3_Systeme.ini"
    "$from/tools-user-db" create "$dir/data/FVEL000.bt6" >/dev/null
    [ "$users" -eq 0 ] && return
    sqlite3 "$dir/data/FVEL000.bt6" "
        WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < $users),
        r(rec) AS (SELECT 'USERS' || printf('%05d', i % 100000) || printf('%-30s', 'Utilisateur ' || i)
                          || printf('%-20s', 'pw') || printf('%-20s', 'U' || i) || printf('%-160s', '555')
                          || printf('%-760s', '') FROM n)
        INSERT INTO records SELECT CAST(substr(rec, 1, 10) AS BLOB), CAST(rec AS BLOB) FROM r;"
}

# Runs PROGRAM [ARGS...] once with the ready report, until its ready line (or its end, or 60 s);
# prints "<us from launch to ready> <peak kB> <CPU us>".
startup_once() {
    local log=$work/ready.log pid t0 deadline line
    : >"$log"
    t0=$(date +%s%N)
    TOOLS_USER_REPORT_READY=1 "$@" 2>"$log" >/dev/null &
    pid=$!
    deadline=$((SECONDS + 60))
    # The ready line is the condition waited for; the program cannot signal it otherwise.
    while ! grep -q '^ready ' "$log" && kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do
        sleep 0.005
    done
    line=$(grep '^ready ' "$log" || true)
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    if [ -z "$line" ]; then
        echo "no ready line from $1" >&2
        cat "$log" >&2
        return 1
    fi
    local ns kb cpu
    ns=$(sed -n 's/.*realtime_ns=\([0-9]*\).*/\1/p' <<<"$line")
    kb=$(sed -n 's/.*peak_rss_kb=\([0-9-]*\).*/\1/p' <<<"$line")
    cpu=$(sed -n 's/.*cpu_us=\([0-9]*\).*/\1/p' <<<"$line")
    echo "$(((ns - t0) / 1000)) $kb $cpu"
}

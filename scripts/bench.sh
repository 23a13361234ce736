#!/usr/bin/env bash
# The benchmarks, each beside its floor in one run, printed as ratios:
#   - the whole user table through the engine (and through the login tool's load) against a
#     plain SQLite scan, at 1 000 and 100 000 users;
#   - the whole user table through the server engine (PostgreSQL) against a plain libpq query of
#     the same rows over the same socket, at 1 000 and 100 000 users;
#   - a far station's start-up on the server (the login load's open, load and close) through a relay
#     that adds 1 ms each way, against one libpq connection and query of the same rows: round trips
#     and time, at 1 000 and 100 000 users;
#   - start-up to the window shown and focused, against a bare Qt window of the same size and
#     controls (tests/bench/bare_window.cpp): with one user (the fixed cost: the engine loaded, the
#     two INI files and the store read, nothing written), 1 000 and 100 000 users, and 1 000 users on
#     the server, on this machine and through the relay (2 ms round trip, the station role with a
#     password); at 100 000 users what start-up adds to the bare window against the plain SQLite
#     scan of the same file; peak memory;
#   - the five values of a connection published, alone and with a reader polling the store.
# Builds a release build in build-bench. Needs xvfb-run for the start-up figures, and PostgreSQL 15
# for a throw-away cluster (tests/support/pg_cluster.sh) that serves the server figures.
#
#   scripts/bench.sh [RUNS]     (start-up runs per case, default 15; the median is printed)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
runs=${1:-15}
build=$root/build-bench
bin=$build/bin

work=$(mktemp -d /tmp/tools-user-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

# make_site and startup_once.
source "$root/scripts/startup-sites.sh"

# The median of the lines "<us> <kB>" read on standard input: "<ms> <peak MB>".
median() {
    sort -n | awk '{ us[NR] = $1; kb[NR] = $2 } END { m = int((NR + 1) / 2);
        printf "%.1f %.1f\n", us[m] / 1000, kb[m] / 1024 }'
}

# The start-up cases: a record file of N users; "server1000", 1 000 users on the server; and
# "far1000", the same users through the relay that makes the server 2 ms away.
startup_cases=(1 1000 100000 server1000 far1000)

run_startup() {
    echo "== start-up to the window shown and focused (median of $runs, Xvfb, no window manager)"
    local n i
    for n in 1 1000 100000; do
        make_site "$work/site$n" "$n" "$bin"
    done
    # The same 1 000 users, moved to the server: the data folder then holds the link.
    make_site "$work/siteserver1000" 1000 "$bin"
    "$bin/tools-user-db" to-server "$work/siteserver1000/data/FVEL000.bt6" --server "$BENCH_CONNINFO" >/dev/null
    # The same record file, through the relay: the far station's data folder holds a link there.
    make_site "$work/sitefar1000" 0 "$bin"
    printf 'velmora-record-link 1\n%s\n' "$BENCH_FAR_CONNINFO" >"$work/sitefar1000/data/FVEL000.bt6"
    # One warm-up each, then the programs in turn, so that a busy moment of the machine weighs on
    # all of them alike.
    startup_once "$bin/bare_window" >/dev/null
    for n in "${startup_cases[@]}"; do
        VELMORA_REGISTRY_DIR=$work/site$n/registry startup_once "$work/site$n/app/tools-user" >/dev/null
    done
    for ((i = 0; i < runs; i++)); do
        startup_once "$bin/bare_window" >>"$work/bare.times"
        for n in "${startup_cases[@]}"; do
            VELMORA_REGISTRY_DIR=$work/site$n/registry startup_once "$work/site$n/app/tools-user" \
                >>"$work/site$n.times"
        done
    done
    local bare_ms bare_mb ms mb goal mem_goal
    read -r bare_ms bare_mb < <(median <"$work/bare.times")
    printf '%-18s %10s %8s %8s %10s %8s %8s\n' users "start ms" ratio goal "peak MB" ratio goal
    printf '%-18s %10s %8s %8s %10s %8s %8s\n' "bare Qt" "$bare_ms" "" "" "$bare_mb" "" ""
    for n in "${startup_cases[@]}"; do
        goal="" mem_goal=""
        case $n in 1000) goal="<=1.10x" ;; 100000) mem_goal="<=1.5x" ;; server1000) goal="<=1.3x" ;; far1000) goal="<=1.25x" ;; esac
        read -r ms mb < <(median <"$work/site$n.times")
        label=${n/server/server, }
        label=${label/far/server 2 ms away, }
        printf '%-18s %10s %7.2fx %8s %10s %7.2fx %8s\n' "$label" "$ms" "$(echo "$ms / $bare_ms" | bc -l)" \
            "$goal" "$mb" "$(echo "$mb / $bare_mb" | bc -l)" "$mem_goal"
        case $n in
        1) printf '  fixed cost (one user, nothing written): %.1f ms over the bare window (goal <=2 ms)\n' \
            "$(echo "$ms - $bare_ms" | bc -l)" ;;
        100000) printf '  start-up minus the bare window, against the plain SQLite scan (%s ms): %.2fx (goal <=2.5x)\n' \
            "$BENCH_SCAN_MS_100000" "$(echo "($ms - $bare_ms) / $BENCH_SCAN_MS_100000" | bc -l)" ;;
        esac
    done
}

# Under its own X server, the script runs again for the start-up figures only.
if [ -n "${BENCH_STARTUP_ONLY:-}" ]; then
    run_startup
    exit 0
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOOLS_USER_BUILD_BENCHMARKS=ON \
    -DTOOLS_USER_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target engine_scan_bench server_scan_bench server_round_trips_bench turn_relay \
    session_publish_bench bare_window tools-user tools-user-db tools-user-reg wbtrv32 >/dev/null

# The server of the start-up figures: a throw-away cluster on this machine, reached over its unix
# socket, removed when the script ends (server_scan_bench starts one of its own).
pg_cluster=$root/tests/support/pg_cluster.sh
# Its superuser connects without a password; the far station as the station role, with one.
eval "$(bash "$pg_cluster" start --auth password --owner $$)"
trap 'bash "$pg_cluster" stop "$PG_CLUSTER_DIR"; rm -rf "$work"' EXIT
printf 'CREATE DATABASE velmora;\n' | bash "$pg_cluster" psql "$PG_CLUSTER_DIR"
export BENCH_CONNINFO="host=$PGHOST port=$PGPORT dbname=velmora user=$PGUSER"
eval "$(bash "$pg_cluster" role "$PG_CLUSTER_DIR" velmora_station)"
export PGPASSFILE
bash "$pg_cluster" psql "$PG_CLUSTER_DIR" -d velmora -f "$root/docs/record-server-schema.sql" >/dev/null
printf 'GRANT USAGE ON SCHEMA velmora TO velmora_station;
    GRANT SELECT ON ALL TABLES IN SCHEMA velmora TO velmora_station;\n' |
    bash "$pg_cluster" psql "$PG_CLUSTER_DIR" -d velmora
# The relay that puts the server 2 ms away (1 ms each way), for the far station's start-up.
"$bin/turn_relay" "$PGPORT" 1000 >"$work/relay.out" &
relay_pid=$!
trap 'kill "$relay_pid" 2>/dev/null; bash "$pg_cluster" stop "$PG_CLUSTER_DIR"; rm -rf "$work"' EXIT
for _ in $(seq 100); do
    [ ! -s "$work/relay.out" ] || break
    sleep 0.05
done
export BENCH_FAR_CONNINFO="host=127.0.0.1 port=$(head -n 1 "$work/relay.out") dbname=velmora user=velmora_station"

echo "== machine"
echo "cpu: $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n 1), $(nproc) cores;" \
    "memory: $(free -g | awk '/^Mem:/ {print $2}') GiB; $(uname -sr); $(sqlite3 --version | cut -d' ' -f1)" \
    "sqlite; Qt $(qtpaths6 --qt-version 2>/dev/null || echo 6)"

# Each benchmark five times, the cases interleaved so that a busy moment weighs on all alike; the
# medians are compared.
repeat=(--benchmark_repetitions=5 --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true)
echo "== user table read (Google Benchmark, release build, median of 5)"
"$bin/engine_scan_bench" "${repeat[@]}" --benchmark_format=json --benchmark_out="$work/scan.json" --benchmark_out_format=json \
    >/dev/null 2>&1
echo "== user table read on the server (Google Benchmark, release build, median of 5)"
"$bin/server_scan_bench" "${repeat[@]}" --benchmark_format=json --benchmark_out="$work/server.json" --benchmark_out_format=json \
    >/dev/null 2>&1
echo "== a far station's start-up on the server, 2 ms round trip (Google Benchmark, median of 5)"
"$bin/server_round_trips_bench" "${repeat[@]}" --benchmark_format=json --benchmark_out="$work/far.json" \
    --benchmark_out_format=json >/dev/null 2>&1
echo "== connection published"
"$bin/session_publish_bench" --benchmark_format=json --benchmark_out="$work/session.json" \
    --benchmark_out_format=json >/dev/null 2>&1

python3 - "$work/scan.json" "$work/session.json" "$work/server.json" "$work/scan100000.ms" "$work/far.json" <<'PY'
import json, sys
def medians(path, field="real_time"):
    """`field` by case (real time in ms): the median of the repetitions, or the one run."""
    runs = json.load(open(path))["benchmarks"]
    return {b.get("run_name", b["name"]): b[field] for b in runs
            if b.get("aggregate_name", "median") == "median"}
scan = medians(sys.argv[1])
server = medians(sys.argv[3])
far = medians(sys.argv[5])
trips = medians(sys.argv[5], "round_trips")
print("a far station's start-up (open, load, close) at a 2 ms round trip, against one libpq connection and query:")
print(f'{"users":>8} {"round trips":>12} {"goal":>5} {"plain":>6} {"start-up ms":>12} {"plain ms":>9} {"ratio":>6}')
for n, goal in ((1000, 12), (100000, 40)):
    station, plain = far[f"StationStartUp/{n}"], far[f"PlainStartUp/{n}"]
    print(f'{n:>8} {trips[f"StationStartUp/{n}"]:>12.0f} {"<=" + str(goal):>5} {trips[f"PlainStartUp/{n}"]:>6.0f}'
          f' {station:>12.1f} {plain:>9.1f} {station / plain:>5.2f}x')
print("server engine, against a plain libpq query of the same rows over the same socket:")
print(f'{"users":>8} {"libpq query ms":>15} {"server engine ms":>17} {"ratio":>6} {"goal":>7}')
for n in (1000, 100000):
    floor = server[f"PlainQuery/{n}"]
    engine = server[f"ServerEngineScan/{n}"]
    print(f"{n:>8} {floor:>15.2f} {engine:>17.2f} {engine / floor:>5.2f}x {'<=1.5x':>7}")
print("file engine, against a plain SQLite scan of the same file:")
print(f'{"users":>8} {"sqlite scan ms":>15} {"engine ms":>10} {"ratio":>6} {"goal":>7}   {"login load ms":>14} {"ratio":>6} {"goal":>7}')
for n in (1000, 100000):
    floor = scan[f"SqliteScan/{n}"]
    engine = scan[f"EngineScan/{n}"]
    load = scan[f"UserListLoad/{n}"]
    load_goal = "<=1.3x" if n == 100000 else ""
    print(f"{n:>8} {floor:>15.2f} {engine:>10.2f} {engine / floor:>5.2f}x {'<=2x':>7}   {load:>14.2f} {load / floor:>5.2f}x"
          f" {load_goal:>7}")
with open(sys.argv[4], "w") as out:
    out.write(f'{scan["SqliteScan/100000"]:.2f}\n')
session = {b["name"]: b["real_time"] for b in json.load(open(sys.argv[2]))["benchmarks"]}
alone = session["Connect/polling_reader:0/real_time"]
polled = session["Connect/polling_reader:1/real_time"]
print(f"connection published (five values): {alone:.3f} ms alone, {polled:.3f} ms with a reader polling"
      f" ({polled / alone:.2f}x)")
PY

xvfb-run -a -s "-screen 0 1024x768x24" env -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS QT_QPA_PLATFORM=xcb \
    BENCH_STARTUP_ONLY=1 BENCH_SCAN_MS_100000="$(cat "$work/scan100000.ms")" bash "$0" "$runs"

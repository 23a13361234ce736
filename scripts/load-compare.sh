#!/usr/bin/env bash
# The login load (engine_scan_bench, UserListLoad) of several builds side by side, in one run: a
# change is measured beside the tree without it. Each round runs every build's benchmark once, the
# builds in a new order each round; each run gives the median of 5 interleaved repetitions. Prints,
# per case and build, the median over the rounds of the CPU and real time, and the median over the
# rounds of the CPU time against the first build's in the same round (on a shared machine the CPU
# time moves far less than the real time, and a round's builds meet the same busy moment).
#
#   scripts/load-compare.sh [-r ROUNDS] [-f FILTER] BIN...
#
#   -r ROUNDS  rounds (default 15)
#   -f FILTER  the benchmarks run (default 'UserListLoad/(1000|100000)$'; engine_scan_bench's
#              --benchmark_filter)
#   BIN        a build's bin folder with engine_scan_bench and libwbtrv32.so: a Release build with
#              -DTOOLS_USER_BUILD_BENCHMARKS=ON, as scripts/bench.sh makes build-bench/bin
set -euo pipefail
rounds=15
filter='UserListLoad/(1000|100000)$'
while getopts 'r:f:' option; do
    case $option in
    r) rounds=$OPTARG ;;
    f) filter=$OPTARG ;;
    *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))
if [ $# -lt 2 ]; then
    echo "usage: scripts/load-compare.sh [-r ROUNDS] [-f FILTER] BIN BIN..." >&2
    exit 2
fi
for bin in "$@"; do
    [ -x "$bin/engine_scan_bench" ] || { echo "load-compare: no engine_scan_bench in $bin" >&2; exit 2; }
done

echo "== load average before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$rounds" "$filter" "$@" <<'PY'
import json, os, random, statistics, subprocess, sys, tempfile

rounds, benchmark_filter, bins = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
cpu = {}  # (bin, case) -> {round: CPU ms}
real = {}
for r in range(rounds):
    order = list(bins)
    random.shuffle(order)
    for bin in order:
        with tempfile.NamedTemporaryFile(suffix=".json") as out:
            subprocess.run([os.path.join(bin, "engine_scan_bench"), f"--benchmark_filter={benchmark_filter}",
                            "--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true",
                            "--benchmark_report_aggregates_only=true", f"--benchmark_out={out.name}",
                            "--benchmark_out_format=json"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
            for b in json.load(open(out.name))["benchmarks"]:
                if b.get("aggregate_name") == "median":
                    cpu.setdefault((bin, b["run_name"]), {})[r] = b["cpu_time"]
                    real.setdefault((bin, b["run_name"]), {})[r] = b["real_time"]
    print(f"round {r + 1} of {rounds}; load average {os.getloadavg()[0]:.2f}", file=sys.stderr, flush=True)

first = bins[0]
for case in sorted({c for _, c in cpu}):
    print(f"== {case} (ms, median of {rounds} rounds; against {first})")
    print(f'{"build":<40} {"CPU":>10} {"real":>10} {"CPU against the first":>22}')
    for bin in bins:
        mine = cpu[(bin, case)]
        theirs = cpu[(first, case)]
        paired = statistics.median(100 * (mine[r] - theirs[r]) / theirs[r] for r in mine)
        print(f"{bin[-40:]:<40} {statistics.median(mine.values()):>10.3f} "
              f"{statistics.median(real[(bin, case)].values()):>10.3f} {paired:>+21.1f}%")
PY

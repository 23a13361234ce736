#!/usr/bin/env bash
# Start-up's fixed cost: the login tool against the bare Qt window (tests/bench/bare_window.cpp),
# on a site whose record file holds one user (the administrator, as the first start leaves it, so
# that start-up writes nothing) and on a site of 1 000 users. The programs run in turn, RUNS
# times each after a warm-up, under Xvfb with no window manager; medians are printed with their
# ratio to the bare window: the time from launch to the window shown and focused, and the CPU time
# the process used until then, which a machine busy with other work moves far less.
#
#   scripts/startup-profile.sh [-r RUNS] [-n SIZES] [-b REV]... [-x BIN]...
#
#   -r RUNS  runs per program and site (default 21)
#   -n SIZES the sites' numbers of users, in quotes (default "1 1000"; "1 1000 100000" adds the
#            largest site of scripts/bench.sh)
#   -b REV   also time the login tool as built from the commit REV (an export of it, built under
#            /tmp, with this tree's app/qt/ready_report.h so that it reports the same figures), in
#            the same run, so that a change is measured beside what it changes
#   -x BIN   also time the login tool of the build folder BIN (tools-user, libwbtrv32.so and
#            tools-user-db, as built elsewhere: an experiment)
#
# Builds Release in build-rel (targets tools-user wbtrv32 tools-user-db bare_window). The sites
# are made as scripts/bench.sh makes them (scripts/startup-sites.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
runs=21
sizes="1 1000"
revs=()
extra=()
while getopts 'r:n:b:x:' option; do
    case $option in
    r) runs=$OPTARG ;;
    n) sizes=$OPTARG ;;
    b) revs+=("$OPTARG") ;;
    x) extra+=("$(cd "$OPTARG" && pwd)") ;;
    *) exit 2 ;;
    esac
done

# Builds the tree at $1 in $2 (Release, with the benchmarks, without the tests).
build_tree() {
    cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOOLS_USER_BUILD_BENCHMARKS=ON \
        -DTOOLS_USER_BUILD_TESTS=OFF >/dev/null
    cmake --build "$2" -j2 --target tools-user wbtrv32 tools-user-db bare_window >/dev/null
}

if [ -z "${STARTUP_PROFILE_BINS:-}" ]; then
    build_tree "$root" "$root/build-rel"
    labels="current"
    bins="$root/build-rel/bin"
    for rev in "${revs[@]}"; do
        src=/tmp/tools-user-src-$(git rev-parse --short "$rev")
        if [ ! -d "$src" ]; then
            mkdir -p "$src"
            git archive "$rev" | tar -x -C "$src"
        fi
        cp app/qt/ready_report.h "$src/app/qt/ready_report.h"
        build_tree "$src" "$src/build-rel"
        labels+=" $(git rev-parse --short "$rev")"
        bins+=" $src/build-rel/bin"
    done
    for dir in "${extra[@]}"; do
        labels+=" $(basename "$(dirname "$(dirname "$dir")")")"
        bins+=" $dir"
    done
    exec xvfb-run -a -s "-screen 0 1024x768x24" env -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
        QT_QPA_PLATFORM=xcb STARTUP_PROFILE_BINS="$bins" STARTUP_PROFILE_LABELS="$labels" bash "$0" -r "$runs" \
        -n "$sizes"
fi

read -r -a bins <<<"$STARTUP_PROFILE_BINS"
read -r -a labels <<<"$STARTUP_PROFILE_LABELS"
work=$(mktemp -d /tmp/tools-user-startup.XXXXXX)
trap 'rm -rf "$work"' EXIT

# make_site and startup_once.
source "$root/scripts/startup-sites.sh"

# The medians of the lines "<us> <kB> <CPU us>" read from the file $1, each column apart:
# "<ms> <peak MB> <CPU ms>".
median() {
    local column
    for column in 1 2 3; do
        cut -d' ' -f"$column" "$1" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
    done | paste -sd' ' | awk '{ printf "%.2f %.1f %.2f\n", $1 / 1000, $2 / 1024, $3 / 1000 }'
}

# The cases: "<label>/<users>", each a site of its own.
cases=()
for i in "${!bins[@]}"; do
    for n in $sizes; do
        site=$work/site$i-$n
        make_site "$site" $((n == 1 ? 0 : n)) "${bins[$i]}"
        # The first start seeds the administrator into an empty file; the 1-user site is then as
        # any later start finds it.
        VELMORA_REGISTRY_DIR=$site/registry startup_once "$site/app/tools-user" >/dev/null
        cases+=("$i-$n")
    done
done
bare=${bins[0]}/bare_window
startup_once "$bare" >/dev/null
for ((r = 0; r < runs; r++)); do
    startup_once "$bare" >>"$work/bare.times"
    for c in "${cases[@]}"; do
        VELMORA_REGISTRY_DIR=$work/site$c/registry startup_once "$work/site$c/app/tools-user" >>"$work/$c.times"
    done
done

read -r bare_ms bare_mb bare_cpu < <(median "$work/bare.times")
echo "== start-up to the window shown and focused (median of $runs, Xvfb, no window manager)"
printf '%-34s %9s %8s %7s %8s %8s %7s %8s\n' program "start ms" "over ms" ratio "CPU ms" "over ms" ratio \
    "peak MB"
printf '%-34s %9s %8s %7s %8s %8s %7s %8s\n' "bare Qt window" "$bare_ms" "" "" "$bare_cpu" "" "" "$bare_mb"
for c in "${cases[@]}"; do
    read -r ms mb cpu < <(median "$work/$c.times")
    printf '%-34s %9s %8.2f %6.2fx %8s %8.2f %6.2fx %8s\n' "tools-user ${labels[${c%-*}]}, ${c#*-} user(s)" \
        "$ms" "$(echo "$ms - $bare_ms" | bc -l)" "$(echo "$ms / $bare_ms" | bc -l)" \
        "$cpu" "$(echo "$cpu - $bare_cpu" | bc -l)" "$(echo "$cpu / $bare_cpu" | bc -l)" "$mb"
done

#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) in
# build-fuzz, replays every kept input, then fuzzes each target for a bounded time from its kept
# seed corpus. Fails on the first crash, leak or broken check; the input is left in
# build-fuzz/artifacts/ to be kept as a regression case in tests/fuzz/regressions/TARGET/.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET]     (default 35; FUZZ_SECONDS works too)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-${FUZZ_SECONDS:-35}}
targets=(profile record_codec n2s engine)
build=build-fuzz

CC=clang CXX=clang++ cmake -S tests/fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build" -j2

export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p "$build/artifacts"
for target in "${targets[@]}"; do
    exe="$build/${target}_fuzz"
    # Inputs that once broke a target: each runs once and must pass.
    kept=(tests/fuzz/corpus/"$target"/*)
    if [ -d "tests/fuzz/regressions/$target" ]; then
        kept+=(tests/fuzz/regressions/"$target"/*)
    fi
    export TMPDIR="$PWD/$build/tmp"
    mkdir -p "$TMPDIR"
    echo "== $target: replaying ${#kept[@]} kept inputs"
    "$exe" -runs=0 "${kept[@]}" >"$build/$target.replay.log" 2>&1 || {
        tail -n 40 "$build/$target.replay.log"
        exit 1
    }
    # New inputs go to a scratch corpus; the kept seeds are only read.
    work="$build/corpus/$target"
    mkdir -p "$work"
    # The targets' scratch files, cleared after each target.
    export TMPDIR="$PWD/$build/tmp"
    rm -rf "$TMPDIR"
    mkdir -p "$TMPDIR"
    echo "== $target: fuzzing for ${seconds}s"
    if ! "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/${target}-" "$work" "tests/fuzz/corpus/$target" \
        >"$build/$target.log" 2>&1; then
        tail -n 60 "$build/$target.log"
        echo "fuzz: $target failed; the input is in $build/artifacts/"
        exit 1
    fi
    rm -rf "$TMPDIR"
    grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$build/$target.log" | sed "s/^/    $target /"
done
echo "fuzz: ${#targets[@]} targets ran ${seconds}s each without a failure"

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
build=build-fuzz
# One target per tests/fuzz/NAME_fuzz.cpp.
targets=()
for src in tests/fuzz/*_fuzz.cpp; do
    name=$(basename "$src" .cpp)
    targets+=("${name%_fuzz}")
done

# A clang build of the tree itself, so the targets link the libraries the program is made of.
if [ -f "$build/CMakeCache.txt" ] && ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$PWD" "$build/CMakeCache.txt"; then
    rm -rf "$build" # made from another source folder by an older layout
fi
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS=-O1 \
    -DCMAKE_CXX_FLAGS=-O1 -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DTOOLS_USER_FUZZ=ON -DTOOLS_USER_BUILD_GUI=OFF \
    -DTOOLS_USER_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target "${targets[@]/%/_fuzz}"

export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p "$build/artifacts"
for target in "${targets[@]}"; do
    exe="$build/bin/${target}_fuzz"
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

#!/usr/bin/env bash
# Installs what the project needs, builds it, and runs every test: once in the normal build,
# once under AddressSanitizer and UndefinedBehaviorSanitizer, and builds Release once more.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

for preset in default sanitize; do
    echo "== build and test: $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    ctest --preset "$preset" -j2
done

# A Release build as a packager makes it, with optimisation: it must compile without a warning.
echo "== build: release"
cmake --preset release >/dev/null
cmake --build --preset release

# Bounded fuzzing runs and the package install test, once their scripts exist.
for extra in scripts/fuzz.sh scripts/package-test.sh; do
    if [ -f "$extra" ]; then
        echo "== $extra"
        bash "$extra"
    fi
done

#!/usr/bin/env bash
# Installs what the project needs, builds it, and runs every test: once in the normal build,
# once under AddressSanitizer and UndefinedBehaviorSanitizer, the start-up tests under
# ThreadSanitizer, and builds Release once more.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

# The sources keep the repository's .clang-format: a file that does not fails the run.
echo "== format"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
else
    find . -path ./build\* -prune -o \( -name '*.cpp' -o -name '*.h' \) -print0 | xargs -0 clang-format --dry-run --Werror
fi

# No source includes across a forbidden arrow of docs/architecture.md.
echo "== includes"
bash scripts/check-includes.sh

for preset in default sanitize; do
    echo "== build and test: $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    ctest --preset "$preset" -j2
done

# The start-up tests once more under ThreadSanitizer: start-up reads the site on a thread of its own
# while the window is built (tests/tsan.supp says what of Qt's own threads is left out).
echo "== build and test: tsan (start-up)"
cmake --preset tsan >/dev/null
cmake --build --preset tsan
ctest --preset tsan -j2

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

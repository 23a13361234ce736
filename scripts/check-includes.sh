#!/usr/bin/env bash
# Fails when a source includes a project header across a forbidden arrow of docs/architecture.md:
# each folder may include its own headers and those of the floors below that the table names;
# below platform/, only the public headers (platform/*.h and the engine's platform/btrieve/btrcall.h)
# are reachable from above.
set -euo pipefail
cd "$(dirname "$0")/.."

public='platform/[a-z_]+\.h|platform/btrieve/btrcall\.h'
lower='lib_public/|'"$public"
declare -A allowed=(
    [app/qt]="app/|users/|session/|lib_systeme/|$lower"
    [app]="app/|users/|session/|lib_systeme/|$lower"
    [tools]="tools/|users/|session/|lib_systeme/|$lower"
    [session]="session/|lib_systeme/|$lower"
    [users]="users/|$lower"
    [lib_systeme]="lib_systeme/|$lower"
    [lib_public]="lib_public/|$public"
    [platform/btrieve]="platform/btrieve/|platform/sqlite/|$public"
    [platform/registry]="platform/registry/|platform/sqlite/|$public"
    [platform/sqlite]="platform/sqlite/|$public"
    [platform]="platform/registry/|platform/sqlite/|$public"
)
# The window's program is the one place of app/ that reaches into the Qt window.
exceptions='^app/main\.cpp:[0-9]+:#include "app/qt/'

status=0
while IFS= read -r hit; do
    file=${hit%%:*}
    folder=$(dirname "$file")
    header=$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"$hit")
    pattern=${allowed[$folder]:-}
    if [ -z "$pattern" ]; then
        echo "check-includes: $file: its folder $folder has no row in this script (add one, and to docs/architecture.md)"
        status=1
        continue
    fi
    if [[ ! $header =~ ^($pattern)$ && ! $header =~ ^($pattern) ]] || { [[ $header == app/qt/* ]] && [[ $folder == app ]]; }; then
        if [[ ! $hit =~ $exceptions ]]; then
            echo "check-includes: $file includes $header, which $folder may not reach (docs/architecture.md)"
            status=1
        fi
    fi
done < <(grep -rn -E '^#include "' --include='*.cpp' --include='*.h' app tools users session lib_systeme lib_public platform)
exit $status

#!/usr/bin/env bash
# Installs what the project needs, builds it, lays out a demo site in ./demo and opens the login
# window there. The demo's user file starts empty, so the tool seeds its default administrator:
# log in with the code LB and the password JX. Arguments are passed on to tools-user ("/Close").
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "run-demo: no display (DISPLAY and WAYLAND_DISPLAY are empty); run it on a desktop, or in a virtual X server with: xvfb-run -a bash scripts/run-demo.sh" >&2
    exit 1
fi

bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default

bin="$root/build/bin"
demo="$root/demo"

# The program's folder: the executable, its engine library and Settings/VM3_Config.ini beside it.
mkdir -p "$demo/app/Settings" "$demo/config" "$demo/data" "$demo/registry"
cp -f "$bin/tools-user" "$bin/libwbtrv32.so" "$demo/app/"
printf '[Site]\r\nDossier_Config_Global=%s/\r\n' "$demo/config" >"$demo/app/Settings/VM3_Config.ini"
# The site's global configuration names the data folder.
printf '[Base_01]\r\nDossier_Data=%s/\r\n' "$demo/data" >"$demo/config/VM3_Systeme.ini"
# An empty user file, made once: what is added to it later is kept from run to run.
[ -e "$demo/data/FVEL000.bt6" ] || "$bin/tools-user-db" create "$demo/data/FVEL000.bt6"
# The session values go to a registry store of the demo's own.
export VELMORA_REGISTRY_DIR="$demo/registry"

echo "run-demo: log in as LB with the password JX; then see what was published with:"
echo "  VELMORA_REGISTRY_DIR='$demo/registry' '$bin/tools-user-reg' query 'HKLM\\Software\\Quintalis\\Velmora\\User'"
exec "$demo/app/tools-user" "$@"

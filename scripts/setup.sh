#!/usr/bin/env bash
# Installs, with apt-get, everything the project needs on a fresh Debian 12 machine.
# A second run installs nothing: packages already present are skipped.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config dpkg-dev file desktop-file-utils man-db
    at-spi2-core dbus-daemon python3-gi
    qt6-base-dev qt6-base-dev-tools libgl-dev
    libsqlite3-dev sqlite3
    libgtest-dev libgmock-dev googletest libbenchmark-dev
    xvfb xauth xdotool imagemagick x11-utils
    clang libclang-rt-dev
    fonts-dejavu-core
    lintian
    clang-format
    postgresql
    postgresql-common
    libpq-dev
    locales
    qt6-wayland
    weston
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
if [ ${#missing[@]} -eq 0 ]; then
    echo "setup: all ${#packages[@]} packages already installed"
else
    echo "setup: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    "${sudo_cmd[@]}" apt-get update -qq
    "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The tests run a record server whose messages are in French (lc_messages), which needs the locale
# on this machine. Made once: a second run finds it.
if ! locale -a 2>/dev/null | grep -qix 'fr_FR\.utf-\?8'; then
    echo "setup: generating the locale fr_FR.UTF-8"
    "${sudo_cmd[@]}" sed -i 's/^# *\(fr_FR\.UTF-8 UTF-8\)$/\1/' /etc/locale.gen
    grep -qx 'fr_FR.UTF-8 UTF-8' /etc/locale.gen || echo 'fr_FR.UTF-8 UTF-8' | "${sudo_cmd[@]}" tee -a /etc/locale.gen >/dev/null
    "${sudo_cmd[@]}" locale-gen >/dev/null
fi

#!/usr/bin/env bash
# Builds the Debian package, installs it on this machine with apt-get, runs the installed programs
# (the login window through one login, in a private X server), checks what the package owns, then
# removes and purges it. Runs as root with no display and no terminal; a trap removes the package
# whatever step fails. The package is built as Debian builds its own, with dpkg-buildflags' flags
# (hardening included), in build-package/ or $TOOLS_USER_BUILD_DIR; lintian must find no error
# but the one kept on purpose (dir-or-file-in-opt: see the README). A group member's attack on the
# registry folder is replayed: the links it plants are never followed, by the store or the scripts.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

PKG=velmora-tools-user
APP=/opt/velmora/tools-user
CONFIG=/etc/velmora/tools-user
MACHINE_REGISTRY=/var/lib/velmora/registry
CAPTION='Zodov Uvodizovora - '

# The end-to-end tests' helpers: check, the X server, the bounded waits, the keys.
source "$ROOT/tests/e2e/lib.sh" --helpers
# What they run and read: the installed programs.
TOOLS_USER_BIN_DIR=/usr/bin
WORK=
INI_BACKUP=

pkg_status() {
    local status
    status=$(dpkg-query -W -f='${Status}' "$PKG" 2>/dev/null) || status=
    case $status in
        "" | "unknown ok not-installed") echo "not-installed" ;;
        *) echo "$status" ;;
    esac
}

apt() {
    DEBIAN_FRONTEND=noninteractive timeout 600 apt-get -y -q -o DPkg::Lock::Timeout=120 "$@" </dev/null
}

cleanup() {
    local status=$?
    trap - EXIT
    stop_started
    if [ -n "$INI_BACKUP" ] && [ -f "$INI_BACKUP" ] && [ -d "$CONFIG" ]; then
        cp -p "$INI_BACKUP" "$CONFIG/VM3_Config.ini"
    fi
    if [ "$(pkg_status)" != "not-installed" ]; then
        echo "package-test: removing $PKG after a failed step"
        apt purge "$PKG" >"$WORK/cleanup.log" 2>&1 || {
            echo "package-test: could not remove $PKG:"
            tail -n 20 "$WORK/cleanup.log"
        }
    fi
    [ -z "$WORK" ] || rm -rf "$WORK"
    if [ "$status" -ne 0 ]; then
        FAILED=$((FAILED + 1))
        echo "package-test: stopped by a failing step (status $status)"
    fi
    echo "package-test: $PASSED passed, $FAILED failed"
    [ "$FAILED" -eq 0 ] && [ "$status" -eq 0 ]
}

if [ "$(id -u)" -ne 0 ]; then
    echo "package-test: run it as root: it installs and removes $PKG on this machine" >&2
    exit 1
fi
if [ "$(pkg_status)" != "not-installed" ]; then
    # Purging at the end would take the station's registry store with it.
    echo "package-test: $PKG is already on this machine ($(pkg_status)); remove it first" >&2
    exit 1
fi
# The installed programs are tested with their own default: the machine registry folder.
unset VELMORA_REGISTRY_DIR
trap cleanup EXIT
# A stop from outside (CI's time limit, Ctrl-C) still removes the package.
trap 'exit 143' TERM
trap 'exit 130' INT
WORK=$(mktemp -d /tmp/tools-user-package.XXXXXX)

echo "== build the package"
BUILD=${TOOLS_USER_BUILD_DIR:-$ROOT/build-package}
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    # Debian's build flags as a package build gets them (CMake reads CFLAGS, CXXFLAGS and LDFLAGS;
    # the preprocessor's flags, _FORTIFY_SOURCE among them, go with the compiler's).
    eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
    CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS" \
        cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=None -DTOOLS_USER_BUILD_TESTS=OFF >/dev/null
fi
# What the package holds; cpack itself builds nothing.
cmake --build "$BUILD" -j2 >"$WORK/build.log" 2>&1 || { tail -n 30 "$WORK/build.log"; exit 1; }
rm -f "$BUILD"/packages/"$PKG"_*.deb
(cd "$BUILD" && cpack -G DEB) >"$WORK/cpack.log" 2>&1 || { tail -n 30 "$WORK/cpack.log"; exit 1; }
DEB=$(ls "$BUILD"/packages/"$PKG"_*.deb)
echo "package: $DEB"
# The control file: the libraries the programs link, Qt's platform plugins, which none links, the
# server engine's client library and addgroup's package.
depends=$(dpkg-deb -f "$DEB" Depends)
for dep in libqt6widgets6 libqt6gui6 libqt6core6 libsqlite3-0 libstdc++6 qt6-qpa-plugins qt6-wayland libpq5 adduser; do
    check "Depends names $dep" "$(grep -c "\(^\|, \)$dep\( \|,\|$\)" <<<"$depends")" "1"
done
check "Depends never names the package's own engine" "$(grep -c wbtrv32 <<<"$depends")" "0"
check "Maintainer is not a local address" "$(dpkg-deb -f "$DEB" Maintainer | grep -c '@localhost')" "0"

echo "== lintian"
lintian -I -E --pedantic "$DEB" >"$WORK/lintian.log" 2>&1 || true
# Every error but the one kept on purpose, and the hardening and layout tags Debian asks for.
refused=$(grep -E '^E: |hardening-no-|binary-has-unneeded-section|extended-description-line-too-long' "$WORK/lintian.log" |
    grep -v '^E: [^ ]* dir-or-file-in-opt ' || true)
check "lintian: no error but dir-or-file-in-opt, no hardening or layout tag" "$refused" ""
check "lintian ran and kept the tag for /opt" "$(grep -q ' dir-or-file-in-opt ' "$WORK/lintian.log" && echo kept)" "kept"

echo "== install it with apt-get, over an earlier version's Settings folder with the station's edits"
mkdir -p "$APP/Settings"
printf '[Site]\r\nDossier_Config_Global=/srv/edited-before/\r\n' >"$APP/Settings/VM3_Config.ini"
apt install "$DEB" >"$WORK/install.log" 2>&1 || { tail -n 30 "$WORK/install.log"; exit 1; }
check "package status" "$(pkg_status)" "install ok installed"
check "the earlier Settings folder is now the link" "$(readlink "$APP/Settings")" "$CONFIG"
check "the station's edits are in $CONFIG" "$(cat "$CONFIG/VM3_Config.ini")" \
    "$(printf '[Site]\r\nDossier_Config_Global=/srv/edited-before/\r')"
check "nothing left aside" "$(ls -A "$CONFIG")" "VM3_Config.ini"
# The example file again, for the checks below.
dpkg-deb --fsys-tarfile "$DEB" | tar -xO ".$CONFIG/VM3_Config.ini" >"$CONFIG/VM3_Config.ini"

echo "== the files the package owns"
owned=$(dpkg -L "$PKG")
for path in \
    $APP/tools-user $APP/tools-user-db $APP/tools-user-reg $APP/libwbtrv32.so $APP/Settings $CONFIG/VM3_Config.ini \
    /usr/bin/tools-user /usr/bin/tools-user-db /usr/bin/tools-user-reg \
    /usr/share/applications/tools-user.desktop \
    /usr/share/icons/hicolor/{16x16,32x32,48x48,96x96,128x128}/apps/tools-user.png \
    /usr/share/man/man1/{tools-user,tools-user-db,tools-user-reg}.1.gz \
    /usr/share/doc/$PKG/site-setup.md /usr/share/doc/$PKG/copyright /usr/share/doc/$PKG/changelog.gz \
    /usr/share/$PKG/record-server-roles.sql /usr/share/$PKG/record-server-schema.sql; do
    check "dpkg -L lists $path" "$(grep -cx "$path" <<<"$owned")" "1"
    check "$path is on disk" "$([ -e "$path" ] && echo yes)" "yes"
done
# The registry store is made by postinst, not shipped: a remove must not take it.
check "the registry folder is not a packaged file" "$(grep -c "^/var/lib/velmora" <<<"$owned")" "0"
for program in tools-user tools-user-db tools-user-reg; do
    check "/usr/bin/$program leads to the real file" "$(readlink -f /usr/bin/$program)" "$APP/$program"
done
check "Settings leads to the configuration folder" "$(readlink "$APP/Settings")" "$CONFIG"
check "$CONFIG/VM3_Config.ini is the configuration file" \
    "$(dpkg-query -W -f='${Conffiles}' "$PKG" | awk '{print $1}')" "$CONFIG/VM3_Config.ini"
check "installed files match their checksums" "$(dpkg --verify "$PKG")" ""

echo "== the desktop entry, its icon and the manual pages"
desktop=/usr/share/applications/tools-user.desktop
check "desktop-file-validate" "$(desktop-file-validate "$desktop" 2>&1)" ""
check "desktop entry Exec" "$(sed -n 's/^Exec=//p' "$desktop")" "tools-user"
check "desktop entry Icon" "$(sed -n 's/^Icon=//p' "$desktop")" "tools-user"
for size in 16 32 48 96 128; do
    check "icon ${size}x${size}" "$(identify -format '%wx%h' "/usr/share/icons/hicolor/${size}x${size}/apps/tools-user.png")" \
        "${size}x${size}"
done
for page in tools-user tools-user-db tools-user-reg; do
    check "man -w $page" "$(man -w "$page" 2>&1)" "/usr/share/man/man1/$page.1.gz"
    check "man $page: its NAME line" "$(MANWIDTH=100 man -P cat "$page" 2>/dev/null | grep -c "^ *$page - ")" "1"
    check "man -l $page: no warnings" "$(man --warnings -l "/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null)" ""
done

echo "== the machine registry store: folder, group, file"
check "group velmora" "$(getent group velmora | cut -d: -f1)" "velmora"
check "group velmora is a system group" "$(($(getent group velmora | cut -d: -f3) < 1000))" "1"
check "registry folder owner, group, mode (setgid and sticky)" "$(stat -c '%U %G %a' "$MACHINE_REGISTRY")" "root velmora 3775"
check "machine.db owner, group and mode" "$(stat -c '%U %G %a' "$MACHINE_REGISTRY/machine.db")" "root velmora 664"

echo "== tools-user-db from /usr/bin"
DATA="$WORK/site/data"
mkdir -p "$DATA"
check "create" "$(/usr/bin/tools-user-db create "$DATA/FVEL000.bt6" 2>&1; echo "status $?")" "status 0"
check "create refuses an existing file" \
    "$(/usr/bin/tools-user-db create "$DATA/FVEL000.bt6" 2>&1; echo "status $?")" \
    "$(printf 'tools-user-db: %s: already exists\nstatus 1' "$DATA/FVEL000.bt6")"
check "add" "$(printf '%s\n' 'pk-s3cret' | /usr/bin/tools-user-db add "$DATA/FVEL000.bt6" --code 00042 \
    --initials PK --name 'Paule KERVÉAN' --rights 5555 --password-stdin 2>&1; echo "status $?")" "status 0"
listing=$(/usr/bin/tools-user-db list "$DATA/FVEL000.bt6" 2>&1) || true
check "list" "$listing" "$(printf 'USERS\t00042\tPK\tPaule KERVÉAN\t5555')"
check "list never shows the password" "$(grep -c 'pk-s3cret' <<<"$listing")" "0"

echo "== tools-user-reg from /usr/bin, in a folder of its own and in the machine folder"
TEST_KEY='HKLM\Software\Quintalis\Velmora\PackageTest'
reg_in() { # reg_in FOLDER ARGS...: tools-user-reg on the store in FOLDER ("" for the default)
    local folder=$1
    shift
    if [ -n "$folder" ]; then
        VELMORA_REGISTRY_DIR=$folder /usr/bin/tools-user-reg "$@"
    else
        /usr/bin/tools-user-reg "$@"
    fi
}
for folder in "$WORK/registry" ""; do
    label=${folder:-$MACHINE_REGISTRY}
    check "$label: add" "$(reg_in "$folder" add "$TEST_KEY" /v Probe /d 'été 42' /f 2>&1; echo "status $?")" \
        "$(printf 'The operation completed successfully.\nstatus 0')"
    check "$label: query" "$(reg_in "$folder" query "$TEST_KEY" /v Probe 2>&1)" \
        "$(printf '\nHKEY_LOCAL_MACHINE\\Software\\Quintalis\\Velmora\\PackageTest\n    Probe    REG_SZ    été 42\n')"
    check "$label: delete" "$(reg_in "$folder" delete "$TEST_KEY" /v Probe /f 2>&1; echo "status $?")" \
        "$(printf 'The operation completed successfully.\nstatus 0')"
    check "$label: query after delete" "$(reg_in "$folder" query "$TEST_KEY" /v Probe 2>&1; echo "status $?")" \
        "$(printf 'ERROR: The system was unable to find the specified registry key or value.\nstatus 1')"
done
check "the own folder's hive file" "$([ -f "$WORK/registry/machine.db" ] && echo yes)" "yes"
# An account of the group "velmora" may write the machine store; one outside it may not.
as_nobody() { setpriv --reuid=nobody --regid=nogroup "$@"; }
check "a member of velmora writes the machine store" \
    "$(cd / && as_nobody --groups=velmora /usr/bin/tools-user-reg add "$TEST_KEY" /v Member /d yes /f 2>&1)" \
    "The operation completed successfully."
check "an account outside velmora cannot" \
    "$(cd / && as_nobody --clear-groups /usr/bin/tools-user-reg add "$TEST_KEY" /v Outsider /d no /f 2>&1; echo "status $?")" \
    "$(printf 'ERROR: Access is denied.\nstatus 1')"
check "the member's value reads back" "$(/usr/bin/tools-user-reg query "$TEST_KEY" /v Member 2>&1 | sed -n 's/^    Member    REG_SZ    //p')" "yes"

echo "== a group member plants links in the registry folder"
HIVE=$MACHINE_REGISTRY/machine.db
as_member() { (cd / && as_nobody --groups=velmora "$@"); }
# The folder is sticky: a member can neither replace nor remove the hive root made.
check "a member cannot replace the hive with a link" \
    "$(as_member ln -sfn "$WORK/planted" "$HIVE" >/dev/null 2>&1 || echo refused)" "refused"
check "a member cannot remove the hive" "$(as_member rm -f "$HIVE" >/dev/null 2>&1 || echo refused)" "refused"
check "the hive is still root's file" "$(stat -c '%F %U' "$HIVE")" "regular file root"
# A link planted where no hive is (the administrator removed it): a root tool never writes through it.
touch "$WORK/existing-target"
chmod 0644 "$WORK/existing-target"
for target in "$WORK/existing-target" "$WORK/missing-target"; do
    rm -f "$HIVE" "$HIVE-wal" "$HIVE-shm"
    as_member ln -s "$target" "$HIVE"
    check "root's query through a link to $(basename "$target")" \
        "$(/usr/bin/tools-user-reg query "$KEY" 2>&1; echo "status $?")" "$(printf 'ERROR: Access is denied.\nstatus 1')"
    check "root's add through a link to $(basename "$target")" \
        "$(/usr/bin/tools-user-reg add "$KEY" /v VM_User /d x /f 2>&1; echo "status $?")" \
        "$(printf 'ERROR: Access is denied.\nstatus 1')"
done
check "nothing written into the existing target" "$(stat -c '%s %U %a' "$WORK/existing-target")" "0 root 644"
check "nothing made at the missing target" "$([ -e "$WORK/missing-target" ] || echo absent)" "absent"
# The upgrade from a folder that was not sticky: a member swapped the hive for a link to a file it
# wants root to make. The postinst removes the link and makes the hive itself.
rm -f "$HIVE"
chmod 2775 "$MACHINE_REGISTRY"
as_member ln -s "$WORK/missing-target" "$HIVE"
apt install --reinstall "$DEB" >"$WORK/reinstall.log" 2>&1 || { tail -n 30 "$WORK/reinstall.log"; exit 1; }
check "after the upgrade: nothing made where the link led" "$([ -e "$WORK/missing-target" ] || echo absent)" "absent"
check "after the upgrade: the folder is sticky again" "$(stat -c '%U %G %a' "$MACHINE_REGISTRY")" "root velmora 3775"
check "after the upgrade: the hive is root's, the group's to write" "$(stat -c '%F %U %G %a' "$HIVE")" \
    "regular file root velmora 664"
check "after the upgrade: a member writes the hive" \
    "$(as_member /usr/bin/tools-user-reg add "$TEST_KEY" /v Member /d again /f 2>&1)" "The operation completed successfully."

echo "== the installed window: one login from /usr/bin/tools-user under Xvfb"
# The installed configuration file names /srv/velmora/config/; for the test it names a temporary
# site, and is put back before the package is removed. The program reads it through Settings.
INI="$APP/Settings/VM3_Config.ini"
INI_BACKUP="$WORK/VM3_Config.ini.orig"
cp -p "$INI" "$INI_BACKUP"
mkdir -p "$WORK/site/config"
printf '[Site]\r\nDossier_Config_Global=%s\r\n' "$WORK/site/config/" >"$INI"
# The second link written with Windows separators: "\" is read as "/".
printf '[Base_01]\r\nDossier_Data=%s\r\n' "${DATA//\//\\}\\" >"$WORK/site/config/VM3_Systeme.ini"
/usr/bin/tools-user-reg add "$KEY" /v VM_User_Button /d marker /f >/dev/null
/usr/bin/tools-user-reg add "$KEY" /v VM_User_Id /d marker /f >/dev/null
# As a person does: code, Tab, password, Tab, Space on the focused "Connecter", each key as a
# machine sends it; then SIGTERM, which records nothing more.
x_display_start "$WORK" || exit 1
env -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS QT_QPA_PLATFORM=xcb TOOLS_USER_REPORT_READY=1 \
    /usr/bin/tools-user >"$WORK/app.log" 2>&1 </dev/null &
APP_PID=$!
STARTED_PIDS+=("$APP_PID")
WID=$(wait_window "$APP_PID" "$CAPTION" 30) || WID=
check "the window opened with its caption" "$([ -n "$WID" ] && xdotool getwindowname "$WID" | cut -c1-${#CAPTION})" \
    "$CAPTION"
wait_ready 30 || check "the window is ready with the keyboard" no yes
type_text PK
press Tab
type_text 'pk-s3cret'
press Tab space
# The window writes on its own time: wait until "Connecter" is published, then end it.
wait_value VM_User_Button Connecter 15
kill -TERM "$APP_PID"
wait_exit "$APP_PID" 10
check "the window ended on SIGTERM with status 0" "$EXIT_STATUS" "0"
stop_started
check "VM_User" "$(reg_value VM_User)" "PK"
check "VM_User_Name" "$(reg_value VM_User_Name)" "Paule KERVÉAN"
check "VM_User_Droits" "$(reg_value VM_User_Droits)" "5555"
check "VM_User_Id" "$(reg_value VM_User_Id)" "00042"
check "VM_User_Button" "$(reg_value VM_User_Button)" "Connecter"
cp -p "$INI_BACKUP" "$INI"
INI_BACKUP=
check "the example configuration is back, unmodified" "$(dpkg --verify "$PKG")" ""

echo "== remove, then purge"
apt remove "$PKG" >"$WORK/remove.log" 2>&1 || { tail -n 30 "$WORK/remove.log"; exit 1; }
check "after remove: status" "$(pkg_status)" "deinstall ok config-files"
for program in tools-user tools-user-db tools-user-reg; do
    check "after remove: $APP/$program gone" "$([ -e "$APP/$program" ] || echo gone)" "gone"
    check "after remove: /usr/bin/$program gone" "$([ -e "/usr/bin/$program" ] || [ -L "/usr/bin/$program" ] || echo gone)" "gone"
done
# Read as the suite's other programs may, with SQLite alone: the tools went with the package.
check "after remove: the published user is kept" "$(sqlite3 -readonly "$MACHINE_REGISTRY/machine.db" \
    "SELECT CAST(rtrim(v.data, x'00') AS TEXT) FROM vals v JOIN keys k ON v.key = k.id
     WHERE k.folded = 'user' AND v.folded = 'vm_user'" 2>&1)" "PK"
check "after remove: the registry store is kept" "$(stat -c '%G %a' "$MACHINE_REGISTRY" 2>&1)" "velmora 3775"
check "after remove: the group is kept" "$(getent group velmora | cut -d: -f1)" "velmora"
apt purge "$PKG" >"$WORK/purge.log" 2>&1 || { tail -n 30 "$WORK/purge.log"; exit 1; }
check "after purge: status" "$(pkg_status)" "not-installed"
check "after purge: $APP gone" "$([ -e "$APP" ] || echo gone)" "gone"
check "after purge: the registry folder gone" "$([ -e "$MACHINE_REGISTRY" ] || echo gone)" "gone"
check "after purge: the group is kept, as Debian keeps system groups" "$(getent group velmora | cut -d: -f1)" "velmora"
check "after purge: the configuration folder gone" "$([ -e "$CONFIG" ] || echo gone)" "gone"
for path in /usr/bin/tools-user /usr/share/applications/tools-user.desktop /usr/share/man/man1/tools-user.1.gz \
    /usr/share/icons/hicolor/48x48/apps/tools-user.png; do
    check "after purge: $path gone" "$([ -e "$path" ] || [ -L "$path" ] || echo gone)" "gone"
done

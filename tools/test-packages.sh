#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# test-packages.sh - installs the Debian packages a build made (cpack) into
# a fresh Debian root with `apt-get install ./*.deb`, and checks them there
# as an administrator would: both tools' --version against the project's
# version, `systemd-analyze verify` on the installed units, the service
# account and directories, the settings file (a conffile, check-config on
# it and on a bad one), then the installed tav-server started as its
# service account with the packaged settings, `tav-server check` on
# loopback with the codes the settings name, a certificate stored with tav
# set-cert and fetched back with tav get-cert, `tav-server list` finding the
# service's database, and one run of the backup script; that the units are
# enabled although no systemd runs in the root (as in an image built
# offline), the backup timer left off on PostgreSQL and its run before the
# first start no failure, that a changed settings file survives a
# reinstall, and that a purge leaves no links.
#
#   tools/test-packages.sh BUILD_DIR     (a Linux tree; cpack runs in it)
#   TAV_DEBOOTSTRAP_CACHE  where the pristine root is kept between runs
#                          (default /var/cache/tav-debootstrap)
#   TAV_DEBIAN_SUITE       the suite to bootstrap (default: this machine's)
#
# The root is made once with debootstrap from the mirror this machine's apt
# uses, with the packages' run-time dependencies already in it, and kept as
# a tarball keyed by suite and package list; every run unpacks a fresh copy.
# Everything runs in private mount, PID and network namespaces (loopback
# only), so nothing is left running and nothing listens outside.  Needs
# root.  Exits 0 only when every check passed.
set -euo pipefail

build=$(cd "${1:?usage: test-packages.sh BUILD_DIR}" && pwd)
root_dir=$(cd "$(dirname "$0")/.." && pwd)
. /etc/os-release
suite=${TAV_DEBIAN_SUITE:-${VERSION_CODENAME:-bookworm}}
# Besides what the packages depend on (read from them below), systemd for
# systemd-analyze and the sysusers/tmpfiles entries, so that apt-get inside
# the root needs no network.
base_include=systemd,procps
t0=$(date +%s)
say() { printf '== [%3ss] %s\n' "$(( $(date +%s) - t0 ))" "$*"; }
fail() { echo "test-packages.sh: FAILED: $*" >&2; exit 1; }
# A step that fails without its own message still says where.
trap 'echo "test-packages.sh: FAILED at line $LINENO: $BASH_COMMAND" >&2' ERR

[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, chroot, namespaces)"
version=$(sed -n 's/^#define TAV_VERSION_STRING "\(.*\)"$/\1/p' "$build/generated/tav_version.h")
[ -n "$version" ] || fail "no version in $build/generated/tav_version.h"

# --- the packages -------------------------------------------------------
say "Making the Debian packages (cpack in $build)"
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB >/dev/null) || fail "cpack"
debs=("$build"/packages/*.deb)
[ ${#debs[@]} -ge 3 ] || fail "expected three packages, got: ${debs[*]}"
# Every package the three depend on, other than each other, goes into the
# root when it is made: a dependency added later makes a new root, never an
# apt-get that needs the network.
depends=$(for d in "${debs[@]}"; do dpkg-deb -f "$d" Depends; echo; done |
  tr ',' '\n' | sed 's/([^)]*)//g; s/|.*//; s/[[:space:]]//g' | grep -v '^$' | grep -v '^tav-' | sort -u | paste -sd, -)
include=$base_include${depends:+,$depends}

# --- the pristine root --------------------------------------------------
tarball=$(bash "$root_dir/tools/cached-root.sh" packages "$suite" "$include") || fail "making the root"

work=$(mktemp -d "${TMPDIR:-/tmp}/tav-packages.XXXXXX")
trap 'rm -rf "$work"' EXIT
chroot_dir=$work/root
mkdir "$chroot_dir"
say "Unpacking a fresh root from $tarball"
tar -C "$chroot_dir" -xf "$tarball"
chmod 0755 "$chroot_dir"  # a root directory every account can enter

# --- a certificate to store, made on this machine -------------------------
export OPENSSL_CONF=/dev/null
mkdir -p "$chroot_dir/tmp/tav" "$work/ca"
folder="cn=HongGildong,ou=TAV,o=SignKorea,c=KR"
(
  cd "$work/ca"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 3650 \
    -subj "/C=KR/O=TAV Demo/CN=TAV Demo CA" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -keyout user.key -out user.csr \
    -subj "/C=KR/O=SignKorea/OU=TAV/CN=HongGildong" 2>/dev/null
  openssl x509 -req -in user.csr -CA ca.crt -CAkey ca.key -set_serial 0x4d2 -days 365 \
    -out user.crt 2>/dev/null
  mkdir -p "$folder"
  openssl x509 -in user.crt -outform DER -out "$folder/signCert.der"
  printf 'password-1\n' > pw
  openssl pkcs8 -topk8 -v2 seed-cbc -provider legacy -provider default -in user.key -outform DER \
    -out "$folder/signPri.key" -passout file:pw
) || fail "making the test certificate"
cp -r "$work/ca/$folder" "$chroot_dir/tmp/tav/"
cp "${debs[@]}" "$chroot_dir/tmp/tav/"

# --- inside the root ----------------------------------------------------
cat > "$chroot_dir/tmp/tav/inside.sh" <<'INSIDE'
set -eu
version=$1 folder=$2
fail() { echo "inside the root: FAILED: $*" >&2; exit 1; }
ok() { echo "    ok: $*"; }
export DEBIAN_FRONTEND=noninteractive PATH=/usr/sbin:/usr/bin:/sbin:/bin
cd /tmp/tav

echo "-- apt-get install ./*.deb"
apt-get install -y -q ./*.deb >apt.log 2>&1 || { cat apt.log; fail "apt-get install"; }
ok "$(dpkg-query -W -f='${Package} ${Version}, ' tav-client tav-client-dev tav-server)"

echo "-- versions"
[ "$(tav --version)" = "tav (TAV_Client) $version" ] || fail "tav --version: $(tav --version)"
[ "$(tav-server --version)" = "tav-server (TAV_Client) $version" ] || fail "tav-server --version"
ok "tav and tav-server say $version"
man_version=$(zcat -f /usr/share/man/man1/tav.1* | sed -n 's/^\.TH .*"TAV_Client \([^"]*\)".*/\1/p')
[ "$man_version" = "$version" ] || fail "tav(1) says '$man_version'"
ok "tav(1) says $version"
[ -x /usr/bin/tav ] && [ -x /usr/bin/tav-server ] || fail "programs missing"
ldd /usr/bin/tav | grep 'libTAV_Client.so.1 => /usr/[a-z/.]*lib/libTAV_Client.so.1 ' >/dev/null || fail "tav does not find the library: $(ldd /usr/bin/tav)"
ldd /usr/lib/libTAV_Client.so.1 | grep 'libSKComdIF.so => /usr/lib/libSKComdIF.so ' >/dev/null || fail "the library does not find the toolkit"
ok "tav finds libTAV_Client.so.1, which finds libSKComdIF.so"

echo "-- units, account and directories"
grep -q '^ExecStart=/usr/bin/tav-server serve --config /etc/tav-server/tav-server.conf$' /usr/lib/systemd/system/tav-server.service || fail "ExecStart"
grep -q '^ExecReload=/usr/bin/tav-server check-config ' /usr/lib/systemd/system/tav-server.service || fail "ExecReload= does not check the settings first"
for setting in '^ConditionPathExists=/etc/tav-server/access-codes$' '^MemoryMax=' '^LimitCORE=0$' '^ExecReload=/bin/kill -HUP'; do
  grep -q -- "$setting" /usr/lib/systemd/system/tav-server.service || fail "the unit lacks $setting"
done
systemd-analyze verify /usr/lib/systemd/system/tav-server.service \
  /usr/lib/systemd/system/tav-server-backup.service /usr/lib/systemd/system/tav-server-backup.timer \
  >verify.log 2>&1 || { cat verify.log; fail "systemd-analyze verify"; }
ok "systemd-analyze verify: $(wc -l <verify.log) line(s) of output"
id tav-server >/dev/null || fail "no tav-server account"
[ "$(stat -c '%U:%G %a' /var/lib/tav-server)" = "tav-server:tav-server 700" ] || fail "/var/lib/tav-server: $(stat -c '%U:%G %a' /var/lib/tav-server)"
[ "$(stat -c '%U:%G %a' /var/backups/tav-server)" = "tav-server:tav-server 700" ] || fail "/var/backups/tav-server"
[ "$(stat -c '%U:%G %a' /etc/tav-server)" = "root:tav-server 750" ] || fail "/etc/tav-server"
[ ! -e /etc/tav-server/access-codes ] || fail "the package made an access-code file"
ok "account tav-server, state, backup and configuration directories as the unit expects"

echo "-- the settings file"
conf=/etc/tav-server/tav-server.conf
[ "$(stat -c '%U:%G %a' $conf)" = "root:root 644" ] || fail "$conf: $(stat -c '%U:%G %a' $conf)"
dpkg-query -W -f='${Conffiles}\n' tav-server | grep -q " $conf " || fail "$conf is not a conffile"
grep -q '^create = yes$' $conf || fail "$conf does not create the database"
ok "$conf, a conffile"
# No codes yet: check-config says so and fails, as a reload would.
if tav-server check-config >check-config.log 2>&1; then fail "check-config passed without the access-code file"; fi
grep -q "$conf:[0-9]*: cannot read access code file /etc/tav-server/access-codes" check-config.log ||
  { cat check-config.log; fail "check-config did not name the missing access-code file"; }
ok "check-config exits 1 while the access-code file is missing: $(cat check-config.log)"

echo "-- enabled as an image built offline"
# A chroot: no systemd runs here, and the package still enables its units.
[ ! -d /run/systemd/system ] || fail "/run/systemd/system exists: this root does not test an offline install"
service_link=/etc/systemd/system/multi-user.target.wants/tav-server.service
timer_link=/etc/systemd/system/timers.target.wants/tav-server-backup.timer
for link in "$service_link" "$timer_link"; do
  [ -L "$link" ] || fail "no $link after install: $(find /etc/systemd/system -name 'tav-server*' | tr '\n' ' ')"
  [ -e "$link" ] || fail "$link points nowhere: $(readlink "$link")"
done
ok "the service and the backup timer are enabled (wants links in /etc/systemd/system)"
# Set to PostgreSQL, a reconfigure leaves the SQLite timer off. (The
# postinst run as dpkg runs it: deb-systemd-helper wants to know that.)
reconfigure() {
  DPKG_MAINTSCRIPT_PACKAGE=tav-server DPKG_MAINTSCRIPT_NAME=postinst \
    /var/lib/dpkg/info/tav-server.postinst configure "$(dpkg-query -W -f='${Version}' tav-server)"
}
cp -p $conf $conf.packaged
printf 'postgres = host=db.example dbname=tav\n' > $conf
reconfigure 2>postinst.log || { cat postinst.log; fail "postinst configure"; }
[ ! -e "$timer_link" ] || fail "the backup timer stays enabled on PostgreSQL"
[ -L "$service_link" ] || fail "the service was disabled on PostgreSQL"
grep -q pg_dump postinst.log || fail "postinst did not say what to use on PostgreSQL: $(cat postinst.log)"
# Back on SQLite, the disable is remembered as an administrator's would be
# (systemctl enable turns the timer on again); the service stays enabled.
mv $conf.packaged $conf
reconfigure >/dev/null 2>&1 || fail "postinst configure on SQLite"
[ ! -e "$timer_link" ] || fail "an upgrade enabled the backup timer that was disabled"
[ -L "$service_link" ] || fail "the service is not enabled after a reconfigure"
ok "on PostgreSQL the backup timer is disabled, with a note naming pg_dump, and stays so"

echo "-- the backup timer's run on a fresh install"
run_as() { setpriv --reuid=tav-server --regid=tav-server --init-groups -- "$@"; }
backup_command=$(sed -n 's/^ExecStart=//p' /usr/lib/systemd/system/tav-server-backup.service)
[ -n "$backup_command" ] || fail "no ExecStart= in tav-server-backup.service"
[ ! -e /var/lib/tav-server/tav.db ] || fail "a database before the first start"
# shellcheck disable=SC2086 # the unit's command line, split as systemd splits this one
(cd / && run_as env TAV_SERVER_BIN=/usr/bin/tav-server $backup_command) >timer.out 2>timer.err ||
  { cat timer.err; fail "the timer's backup fails before the first start: $backup_command"; }
[ ! -s timer.out ] || fail "the timer's backup copied something: $(cat timer.out)"
grep -q 'nothing to back up yet' timer.err || fail "no notice from the timer's backup: $(cat timer.err)"
[ -z "$(ls /var/backups/tav-server)" ] || fail "backups before the first start: $(ls /var/backups/tav-server)"
ok "exit 0 with a notice, nothing copied: $(cat timer.err)"

echo "-- the installed server, as its service account"
code=TAVcode42
printf '%s\n' "$code" > /etc/tav-server/access-codes
chgrp tav-server /etc/tav-server/access-codes && chmod 0640 /etc/tav-server/access-codes
run_as tav-server check-config >check-config.log 2>&1 || { cat check-config.log; fail "check-config on the packaged file"; }
ok "check-config as the service account: $(cat check-config.log)"
bad=/tmp/tav/bad.conf
printf 'listen = 0.0.0.0:7001\nallow = 10.0.0.0/33\nthreds = 4\n' >$bad
status=0
tav-server check-config --config $bad >check-config.log 2>&1 || status=$?
[ $status -eq 1 ] || { cat check-config.log; fail "check-config on a bad file exited $status"; }
grep -q "^tav-server check-config: $bad:2: " check-config.log && grep -q "^tav-server check-config: $bad:3: unknown setting 'threds'" check-config.log ||
  { cat check-config.log; fail "check-config did not name both bad lines"; }
ok "check-config exits 1 on a bad file, naming each bad line"
# As the unit runs it, with the packaged settings; only the port is the
# test's (port 0: whichever is free).
run_as tav-server serve --config $conf --listen 127.0.0.1:0 --port-file /var/lib/tav-server/port \
  >server.log 2>&1 &
server_pid=$!
trap 'kill $server_pid 2>/dev/null || true' EXIT
i=0
while [ ! -s /var/lib/tav-server/port ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
[ -s /var/lib/tav-server/port ] || { cat server.log; fail "the server did not start"; }
[ -s /var/lib/tav-server/tav.db ] || fail "the packaged settings did not make /var/lib/tav-server/tav.db"
address=127.0.0.1:$(cat /var/lib/tav-server/port)
# The code comes from the access-code file the settings name, and loopback
# is allowed.
(unset TAV_ACCESS_CODE; tav-server check "$address") >check.log 2>&1 || { cat check.log server.log; fail "tav-server check"; }
ok "tav-server check $address, with the codes the settings file names: $(cat check.log)"

export TAV_ACCESS_CODE=$code TAV_DRIVE_ROOT=/tmp/tav/drive TAV_USER_NAME=hong TAV_OS_MAJOR=10 TAV_WINDOWS_DIR='C:\WINDOWS'
per_user=/tmp/tav/drive/c/Users/hong/AppData/LocalLow/NPKI/SignKorea/User
mkdir -p "/tmp/tav/drive/c/Program Files" "$per_user"
cp -r "/tmp/tav/$folder" "$per_user/"
tav set-cert hong "$folder" --server "$address" >set.log 2>&1 || { cat set.log server.log; fail "tav set-cert"; }
rm -rf "${per_user:?}/$folder"
tav get-cert hong --server "$address" >get.log 2>&1 || { cat get.log server.log; fail "tav get-cert"; }
cmp "/tmp/tav/$folder/signPri.key" "$per_user/$folder/signPri.key" || fail "the fetched key differs"
cmp "/tmp/tav/$folder/signCert.der" "$per_user/$folder/signCert.der" || fail "the fetched certificate differs"
ok "stored with tav set-cert, fetched back byte for byte with tav get-cert"
(cd / && run_as tav-server list) >list.log 2>&1 || { cat list.log; fail "tav-server list"; }
grep -q '^hong	' list.log || { cat list.log; fail "tav-server list does not show hong"; }
ok "tav-server list finds the service's database from the settings file"

echo "-- the backup script, as the service account"
backup=$(cd / && run_as env TAV_SERVER_BIN=/usr/bin/tav-server /usr/lib/tav-server/tav-server-backup \
  /var/backups/tav-server /var/lib/tav-server/tav.db) || fail "tav-server-backup"
[ -s "$backup" ] || fail "no backup at $backup"
ok "$backup"

echo "-- the settings file across a reinstall"
printf 'max-connections = 100\n' >>$conf
dpkg -i /tmp/tav/tav-server_*.deb >dpkg.log 2>&1 </dev/null || { cat dpkg.log; fail "dpkg -i tav-server again"; }
tail -n 1 $conf | grep -qx 'max-connections = 100' || fail "reinstalling the package replaced the changed $conf"
ok "a changed $conf stays when the package is installed again"

echo "-- removed, then purged"
kill "$server_pid" && wait "$server_pid" || true
apt-get remove -y -q tav-server >apt.log 2>&1 || { cat apt.log; fail "apt-get remove"; }
[ ! -e /usr/bin/tav-server ] || fail "tav-server is still there after remove"
apt-get purge -y -q tav-server >apt.log 2>&1 || { cat apt.log; fail "apt-get purge"; }
left=$(find /etc/systemd/system /var/lib/systemd/deb-systemd-helper-enabled /var/lib/systemd/deb-systemd-helper-masked \
  -name 'tav-server*' 2>/dev/null | tr '\n' ' ')
[ -z "$left" ] || fail "left after purge: $left"
[ -s /var/lib/tav-server/tav.db ] || fail "purge removed the database"
ok "no links, masks or helper state left after purge; the database stays"
INSIDE

say "Installing and checking inside the root (private namespaces)"
unshare --mount --pid --net --fork --mount-proc="$chroot_dir/proc" \
  sh -c 'ip link set lo up && exec chroot "$1" /bin/sh /tmp/tav/inside.sh "$2" "$3"' \
  sh "$chroot_dir" "$version" "$folder" || fail "the checks inside the root"
say "All package checks passed"

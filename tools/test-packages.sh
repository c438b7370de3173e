#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# test-packages.sh - installs the Debian packages a build made (cpack) into
# a fresh Debian root with `apt-get install ./*.deb`, and checks them there
# as an administrator would: both tools' --version against the project's
# version, `systemd-analyze verify` on the installed units, the service
# account and directories, then the installed tav-server started as its
# service account, a certificate stored with tav set-cert and fetched back
# with tav get-cert, `tav-server check`, and one run of the backup script.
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
grep -q '^ExecStart=/usr/bin/tav-server serve' /usr/lib/systemd/system/tav-server.service || fail "ExecStart"
for setting in '^ConditionPathExists=/etc/tav-server/access-codes$' ' --create$' '^MemoryMax=' '^LimitCORE=0$' '^ExecReload='; do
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

echo "-- the installed server, as its service account"
code=TAVcode42
printf '%s\n' "$code" > /etc/tav-server/access-codes
chgrp tav-server /etc/tav-server/access-codes && chmod 0640 /etc/tav-server/access-codes
run_as() { setpriv --reuid=tav-server --regid=tav-server --init-groups -- "$@"; }
run_as tav-server serve --listen 127.0.0.1:0 --port-file /var/lib/tav-server/port \
  --access-code-file /etc/tav-server/access-codes --sqlite /var/lib/tav-server/tav.db --create \
  >server.log 2>&1 &
server_pid=$!
trap 'kill $server_pid 2>/dev/null || true' EXIT
i=0
while [ ! -s /var/lib/tav-server/port ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
[ -s /var/lib/tav-server/port ] || { cat server.log; fail "the server did not start"; }
address=127.0.0.1:$(cat /var/lib/tav-server/port)
TAV_ACCESS_CODE=$code tav-server check "$address" >check.log 2>&1 || { cat check.log; fail "tav-server check"; }
ok "tav-server check $address"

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

echo "-- the backup script, as the service account"
backup=$(cd / && run_as env TAV_SERVER_BIN=/usr/bin/tav-server /usr/lib/tav-server/tav-server-backup \
  /var/backups/tav-server /var/lib/tav-server/tav.db) || fail "tav-server-backup"
[ -s "$backup" ] || fail "no backup at $backup"
ok "$backup"
INSIDE

say "Installing and checking inside the root (private namespaces)"
unshare --mount --pid --net --fork --mount-proc="$chroot_dir/proc" \
  sh -c 'ip link set lo up && exec chroot "$1" /bin/sh /tmp/tav/inside.sh "$2" "$3"' \
  sh "$chroot_dir" "$version" "$folder" || fail "the checks inside the root"
say "All package checks passed"

#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# test-fresh-root.sh - runs README.md's test command on a fresh Debian root,
# as CI would on a new machine: a minimal root made with debootstrap (only
# what `--variant=minbase` gives: no git, no file, no sudo, apt sources in
# the one-line /etc/apt/sources.list the installer writes), this tree
# copied in without its build trees or its git history, then
# `CI=true bash tools/test.sh` there as root.  Run it whenever an install
# step changes, before CI does.
#
#   tools/test-fresh-root.sh [-- COMMAND...]   (default: bash tools/test.sh)
#   TAV_DEBOOTSTRAP_CACHE  where the pristine root is kept between runs
#                          (default /var/cache/tav-debootstrap, shared with
#                          tools/test-packages.sh)
#   TAV_FRESH_KEEP=1       keeps the root afterwards (its path is printed)
#
# The root runs in private mount and PID namespaces, with this machine's
# network (apt-get inside it fetches what tools/install-deps.sh names) and
# the debootstrap cache bound in, so that the package test inside does not
# bootstrap a second root.  Needs root.  Exits with the command's status.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
cache=${TAV_DEBOOTSTRAP_CACHE:-/var/cache/tav-debootstrap}
. /etc/os-release
suite=${VERSION_CODENAME:-bookworm}
command=(bash tools/test.sh)
if [ "${1:-}" = "--" ]; then shift; command=("$@"); fi
[ ${#command[@]} -gt 0 ] || { echo "usage: tools/test-fresh-root.sh [-- COMMAND...]" >&2; exit 2; }
t0=$(date +%s)
say() { printf '== [%4ss] %s\n' "$(( $(date +%s) - t0 ))" "$*"; }
fail() { echo "test-fresh-root.sh: FAILED: $*" >&2; exit 1; }
trap 'echo "test-fresh-root.sh: FAILED at line $LINENO: $BASH_COMMAND" >&2' ERR

[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, chroot, namespaces)"
command -v debootstrap >/dev/null || fail "needs debootstrap (tools/install-deps.sh installs it)"

tarball=$(bash "$src/tools/cached-root.sh" fresh "$suite") || fail "making the root"

work=$(mktemp -d "${TMPDIR:-/var/tmp}/tav-fresh.XXXXXX")
if [ "${TAV_FRESH_KEEP:-0}" = 1 ]; then
  trap 'echo "test-fresh-root.sh: the root is kept in $work/root"' EXIT
else
  trap 'rm -rf "$work"' EXIT
fi
root=$work/root
mkdir "$root"
say "Unpacking a fresh root from $tarball"
tar -C "$root" -xf "$tarball"
chmod 0755 "$root"
for tool in git file sudo; do
  if chroot "$root" sh -c "command -v $tool" >/dev/null 2>&1; then
    fail "the fresh root already has $tool: it is not the machine CI may get"
  fi
done

say "Copying the tree in (no build trees, no .git)"
mkdir "$root/src"
tar -C "$src" --exclude='./build*' --exclude=./.git --exclude=./out -cf - . | tar -C "$root/src" -xf -
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
mkdir -p "$root$cache"

say "Running ${command[*]} in the root"
status=0
unshare --mount --pid --fork sh -c '
  set -e
  root=$1 cache=$2; shift 2
  # The root is a mount point, as a machine'"'"'s / is: unshare --mount inside
  # it (the package test) changes its propagation.
  mount --make-rprivate /
  mount --bind "$root" "$root"
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount -t sysfs sysfs "$root/sys"
  mount -t tmpfs tmpfs "$root/tmp"
  mount --bind "$cache" "$root$cache"
  exec chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 CI=true TERM=dumb sh -c "cd /src && exec \"\$@\"" sh "$@"
' sh "$root" "$cache" "${command[@]}" || status=$?
if [ "$status" -eq 0 ]; then
  say "Passed on a fresh $suite root"
else
  say "Failed on a fresh $suite root (status $status)"
fi
exit "$status"

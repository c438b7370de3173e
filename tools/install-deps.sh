#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs, through apt-get, the Debian packages a job needs.
# Idempotent and quiet: packages already present are left alone.
#
#   tools/install-deps.sh [PROFILE]
#   main   what the main job (tools/main-job.sh) needs: the build of tav,
#          tav-server, the library and the stand-in toolkit, and the
#          tools its chain runs (openssl, ip, unshare)
#   tests  (default) everything the build and every test suite need,
#          the Windows cross-build and Wine included, and every tool a step
#          calls that a fresh Debian root lacks (file for cpack's Debian
#          generator; shellcheck; ccache for the builds)
#   bench  (or --bench) the tests profile and what the server benchmarks
#          use beyond it: gnuplot for the plots, perf and valgrind for the
#          profiles; CI needs none of them
set -euo pipefail

profile=${1:-tests}

# The main job's packages.  The tests profile takes these too.
main_packages=(
  build-essential cmake pkg-config
  libssl-dev openssl
  libsqlite3-dev libpq-dev libasio-dev libedit-dev
  prometheus-cpp-dev
  iproute2 util-linux
)

# The tests profile: every package the build and the tests need.
packages=(
  build-essential cmake pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix mingw-w64-tools binutils-mingw-w64-i686
  libssl-dev openssl
  libsqlite3-dev sqlite3 libpq-dev postgresql libasio-dev
  prometheus-cpp-dev prometheus
  clang libclang-rt-14-dev clang-format
  iproute2 util-linux
  locales redis-server
  haproxy
  patroni etcd-server etcd-client nftables
  libedit-dev
  help2man debootstrap llvm-14 dpkg-dev systemd lintian
  file
  shellcheck ccache
  curl python3
)
i386_packages=(wine wine32:i386)

case $profile in
  main) wanted=("${main_packages[@]}") ;;
  tests) wanted=("${main_packages[@]}" "${packages[@]}" "${i386_packages[@]}") ;;
  bench|--bench)
    wanted=("${main_packages[@]}" "${packages[@]}" "${i386_packages[@]}" gnuplot-nox linux-perf valgrind) ;;
  *)
    echo "install-deps.sh: unknown profile '$profile' (main, tests or bench)" >&2
    exit 2
    ;;
esac

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
declare -A seen=()
for p in "${wanted[@]}"; do
  [ -n "${seen[$p]:-}" ] && continue
  seen[$p]=1
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps.sh ($profile): installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
for p in "${missing[@]}"; do
  if [[ $p == *:i386 ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${sudo_cmd[@]}" dpkg --add-architecture i386
    break
  fi
done
"${sudo_cmd[@]}" apt-get update -qq
# On a fresh machine the tests profile brings in several hundred packages
# and takes minutes: apt's lines are reduced to a running count.
total=$(apt-get install -s --no-install-recommends "${missing[@]}" | grep -c '^Inst ' || true)
echo "install-deps.sh: $total packages to download and set up"
"${sudo_cmd[@]}" apt-get install -y -q -o Dpkg::Use-Pty=0 --no-install-recommends "${missing[@]}" |
  awk -v total="$total" -v step=$((total / 10 > 0 ? total / 10 : 1)) '
    function say(what, n) { printf "install-deps.sh: %s %d of %d\n", what, n, total; fflush() }
    /^Get:/ { if (++got % step == 0) say("downloaded", got) }
    /^Fetched / { printf "install-deps.sh: %s\n", $0; fflush() }
    /^Setting up / { if (++done % step == 0 || done == total) say("set up", done) }
    END { if (done != total) say("set up", done) }'

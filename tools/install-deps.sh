#!/usr/bin/env bash
# Installs, through apt-get, every Debian package the build and the tests need
# (with --bench, also what the server benchmarks use: gnuplot, perf, valgrind).
# Idempotent and quiet: packages already present are left alone.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix mingw-w64-tools binutils-mingw-w64-i686
  libssl-dev openssl
  libsqlite3-dev sqlite3 libpq-dev postgresql libasio-dev
  clang libclang-rt-14-dev
  iproute2 util-linux
  locales redis-server
  haproxy
)
i386_packages=(wine wine32:i386)
# --bench: also what server/bench/run-server-bench.sh uses beyond the build
# (plots, profiles); CI needs neither.
if [ "${1:-}" = --bench ]; then packages+=(gnuplot-nox linux-perf valgrind); fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}" "${i386_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${sudo_cmd[@]}" dpkg --add-architecture i386
fi
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

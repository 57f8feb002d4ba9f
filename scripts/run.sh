#!/usr/bin/env bash
# From a fresh machine to a result:
#   scripts/run.sh cases   installs, builds and runs every scenario case
#   scripts/run.sh test    installs, builds and runs every test, plain and sanitized, through CTest
set -euo pipefail

mode=${1:-test}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup.sh

jobs=$(nproc)
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1

werror=OFF
if [ "${CI:-}" = "true" ]; then
  werror=ON
fi

# Prints the CPU time (user + system) the build took, so that its growth is seen whatever the
# core count; with a warm compiler cache it is the cost of what changed.
configure_and_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DTAVIX_WERROR="$werror" "$@" >/dev/null
  local TIMEFORMAT='%U %S' cpu
  exec 3>&1
  cpu=$({ time cmake --build "$dir" --parallel "$jobs" >&3 2>&3; } 2>&1)
  exec 3>&-
  awk -v dir="$dir" '{ printf "%s: build CPU time %.1f min (user %.0f s, system %.0f s)\n", dir, ($1 + $2) / 60, $1, $2 }' <<<"$cpu"
}

case "$mode" in
  cases)
    configure_and_build build/release -DCMAKE_BUILD_TYPE=Release -DTAVIX_BUILD_TESTS=OFF
    ./build/release/tavix-codegen/tavix_cases
    ;;
  test)
    configure_and_build build/release -DCMAKE_BUILD_TYPE=Release
    ctest --test-dir build/release --output-on-failure --parallel "$jobs"
    configure_and_build build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIX_SANITIZE=ON -DTAVIX_BUILD_BENCHMARKS=OFF
    ctest --test-dir build/sanitize --output-on-failure --parallel "$jobs"
    ;;
  *)
    echo "usage: scripts/run.sh cases|test" >&2
    exit 2
    ;;
esac

#!/usr/bin/env bash
# From a fresh machine to a result:
#   scripts/run.sh cases   installs, builds and runs every scenario case (builds only the case
#                          executable, turning the tests and benchmarks off in build/release)
#   scripts/run.sh test    installs, builds and runs every test, plain and sanitized, through CTest
#   scripts/run.sh bench   installs, builds and runs the benchmarks behind the README's performance
#                          section, replaces its figures in README.md and writes them to
#                          build/performance.md
#   scripts/run.sh fuzz [SECONDS]
#                          builds the coverage-instrumented fuzz targets under the sanitizers and
#                          runs each for SECONDS (default 60); not part of CI. Crashing inputs land
#                          in fuzz/crashes/<target>; with FUZZ_SAVE_CORPUS=1 each target's kept
#                          corpus, cut down to the inputs that reach all its edges, replaces
#                          fuzz/corpus/<target>
set -euo pipefail

usage() {
  cat >&2 <<'EOF'
usage: scripts/run.sh MODE
  cases            builds and runs every scenario case
  test             builds and runs every test, plain and sanitized, through CTest (the default)
  bench            builds and runs the benchmarks, and refreshes the README's performance figures
  fuzz [SECONDS]   builds and runs each fuzz target for SECONDS (whole, above 0; default 60)
EOF
  exit 2
}

# The arguments are checked before anything is installed or built.
mode=${1:-test}
case "$mode" in
  cases | test | bench)
    if [ $# -gt 1 ]; then
      echo "run.sh: $mode takes no arguments, got: ${*:2}" >&2
      usage
    fi
    ;;
  fuzz)
    if [ $# -gt 2 ]; then
      echo "run.sh: fuzz takes at most SECONDS, got: ${*:2}" >&2
      usage
    fi
    seconds=${2:-60}
    if ! [[ $seconds =~ ^[0-9]+$ ]] || [ "$((10#$seconds))" -eq 0 ]; then
      echo "run.sh: SECONDS must be a positive whole number of seconds, got '$seconds'" >&2
      exit 2
    fi
    seconds=$((10#$seconds))
    ;;
  *)
    echo "run.sh: unknown mode '$mode'" >&2
    usage
    ;;
esac

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup.sh

jobs=$(nproc)
# No CCACHE_BASEDIR: a precompiled header records the absolute paths of the headers it holds, so
# one cached from another checkout would make every header of this one a redefinition.

werror=OFF
if [ "${CI:-}" = "true" ]; then
  werror=ON
fi

# Prints the wall time of the build next to its CPU time (user + system), so that its growth is
# seen whatever the core count; with a warm compiler cache it is the cost of what changed.
configure_and_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DTAVIX_WERROR="$werror" -DTAVIX_UNITY_LIBRARIES=ON \
    -DTAVIX_UNITY_TESTS=ON "$@" >/dev/null
  local TIMEFORMAT='%R %U %S' times
  exec 3>&1
  times=$({ time cmake --build "$dir" --parallel "$jobs" >&3 2>&3; } 2>&1)
  exec 3>&-
  awk -v dir="$dir" '{ printf "%s: build wall time %.1f min, CPU time %.1f min (user %.0f s, system %.0f s)\n", dir, $1 / 60, ($2 + $3) / 60, $2, $3 }' <<<"$times"
}

run_tests() {
  local dir=$1 start=$SECONDS status=0
  # A build that registered no tests must not pass.
  ctest --test-dir "$dir" --output-on-failure --no-tests=error --parallel "$jobs" || status=$?
  echo "$dir: tests wall time $((SECONDS - start)) s"
  return "$status"
}

# Each mode sets every option it depends on: the modes share build/release, and a cache keeps what
# the previous mode set (the cases turn the tests and benchmarks off, which the tests turn on
# again).
case "$mode" in
  cases)
    # Only the case executable and the libraries it links: a cache left by another mode would
    # otherwise build its tests or benchmarks too.
    configure_and_build build/release -DCMAKE_BUILD_TYPE=Release -DTAVIX_BUILD_TESTS=OFF \
      -DTAVIX_BUILD_BENCHMARKS=OFF
    ./build/release/tavix-codegen/tavix_cases
    ;;
  test)
    configure_and_build build/release -DCMAKE_BUILD_TYPE=Release -DTAVIX_BUILD_TESTS=ON \
      -DTAVIX_BUILD_BENCHMARKS=ON -DTAVIX_TREE_CHECKS=ON
    run_tests build/release
    configure_and_build build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIX_SANITIZE=ON \
      -DTAVIX_BUILD_TESTS=ON -DTAVIX_BUILD_BENCHMARKS=OFF -DTAVIX_TREE_CHECKS=OFF
    run_tests build/sanitize
    echo "whole run: wall time $((SECONDS / 60)) min $((SECONDS % 60)) s"
    ;;
  bench)
    configure_and_build build/release -DCMAKE_BUILD_TYPE=Release -DTAVIX_BUILD_BENCHMARKS=ON
    python3 bench/report.py build/release --readme README.md | tee build/performance.md
    ;;
  fuzz)
    targets=(graph_builder layouts exchange_library exchange_stage whole_road tile_programs)
    cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIX_BUILD_FUZZERS=ON \
      -DTAVIX_WERROR="$werror" -DTAVIX_UNITY_LIBRARIES=ON -DTAVIX_UNITY_TESTS=ON >/dev/null
    cmake --build build/fuzz --parallel "$jobs" --target "${targets[@]/#/tavix_fuzz_}"
    failed=()
    for target in "${targets[@]}"; do
      echo "fuzz: $target for $seconds s"
      # The kept inputs of earlier runs on this machine seed the next one.
      mkdir -p "build/fuzz/corpus/$target"
      save=()
      if [ "${FUZZ_SAVE_CORPUS:-}" = "1" ]; then
        save=(--save-corpus "fuzz/corpus/$target")
      fi
      "./build/fuzz/fuzz/tavix_fuzz_$target" --seconds "$seconds" \
        --crashes "fuzz/crashes/$target" --keep "build/fuzz/corpus/$target" \
        "${save[@]}" "fuzz/corpus/$target" "build/fuzz/corpus/$target" || failed+=("$target")
    done
    if [ "${#failed[@]}" -gt 0 ]; then
      echo "fuzz: crashed: ${failed[*]} (inputs in fuzz/crashes/)" >&2
      exit 1
    fi
    ;;
esac

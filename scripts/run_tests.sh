#!/usr/bin/env bash
# Builds the project and runs every test: the C++ tests (ctest), then the Python tests (pytest).
# Exits non-zero on any failure. With --asan the build and both suites use AddressSanitizer
# and UndefinedBehaviorSanitizer.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

start=$(date +%s)
# The whole run's wall time, also when a step fails.
trap 'echo "run_tests.sh finished in $(( $(date +%s) - start )) s."' EXIT

asan=0
build_dir="$root/build"
if [ "${1:-}" = "--asan" ]; then
  asan=1
  build_dir="$root/build-asan"
  "$root/scripts/build.sh" --asan --no-benchmarks
else
  "$root/scripts/build.sh" --no-benchmarks
fi

echo "== C++ tests"
(cd "$build_dir" && ctest --output-on-failure -j "$(nproc)")

echo "== Python tests"
source "$root/scripts/env.sh" "$build_dir"
if [ "$asan" = 1 ]; then
  # The interpreter is not built with the sanitizers: load their runtimes first. CPython keeps
  # objects alive until exit by design, so leak detection is off for the Python suite.
  LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
  export LD_PRELOAD
  export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
fi
/usr/bin/python3 -m pytest -q -p no:cacheprovider "$root/tests/python"

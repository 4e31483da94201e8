#!/usr/bin/env bash
# Builds the project and runs every test: the C++ tests (ctest), then the Python tests (pytest).
# Exits non-zero on any failure. With --asan the build and both suites use AddressSanitizer
# and UndefinedBehaviorSanitizer, and between the two suites the fuzzers run under them, each for
# KELVO_FUZZ_SECONDS (default 30): the mesh and HDF5 reader fuzzers (benchmarks/fuzz), the JSON model
# and prefab file fuzzers (scripts/fuzz_json.py) and the call fuzzer (tests/python/fuzz/fuzz_calls.py).
# KELVO_JOBS sets the parallel build and ctest jobs (default: every core; with --asan at most 2, fewer
# when the available memory is short, since an ASan compile of a large binding unit takes about 8 GB).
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
  if [ -z "${KELVO_JOBS:-}" ]; then
    available_kb=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
    KELVO_JOBS=$(( available_kb / (8 * 1024 * 1024) ))
    KELVO_JOBS=$(( KELVO_JOBS < 1 ? 1 : (KELVO_JOBS > 2 ? 2 : KELVO_JOBS) ))
    export KELVO_JOBS
  fi
  "$root/scripts/build.sh" --asan --no-benchmarks --fuzzers
else
  "$root/scripts/build.sh" --no-benchmarks
fi

echo "== C++ tests"
(cd "$build_dir" && ctest --output-on-failure -j "${KELVO_JOBS:-$(nproc)}")

source "$root/scripts/env.sh" "$build_dir"
if [ "$asan" = 1 ]; then
  seconds="${KELVO_FUZZ_SECONDS:-30}"
  echo "== Fuzzers under the sanitizers, ${seconds} s each"
  # The file fuzzers cap allocations through ASan (see benchmarks/fuzz/fuzz_driver.h); a finding is
  # saved in build-asan/fuzz-findings/. A round counts as slow past 20 s here (the sanitizers slow every
  # round several times), and the HDF5 library's own leak on corrupt object headers is suppressed
  # (scripts/lsan_hdf5.supp says why).
  mkdir -p "$build_dir/fuzz-findings"
  for fuzzer in "$build_dir"/benchmarks/fuzz/fuzz_*; do
    [ -x "$fuzzer" ] || continue
    (cd "$build_dir/fuzz-findings" && ASAN_OPTIONS="allocator_may_return_null=1:max_allocation_size_mb=4096:abort_on_error=1" \
      UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" LSAN_OPTIONS="suppressions=$root/scripts/lsan_hdf5.supp" \
      KELVO_FUZZ_SLOW_SECONDS=20 "$fuzzer" "$seconds" 1)
  done
  # The interpreter is not built with the sanitizers: load their runtimes first. CPython keeps
  # objects alive until exit by design, so leak detection is off for the Python runs.
  LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
  export LD_PRELOAD
  export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  minutes=$(awk -v s="$seconds" 'BEGIN { print s / 60 }')
  for kind in model prefab; do
    /usr/bin/python3 "$root/scripts/fuzz_json.py" "$kind" "$minutes" 1 > /dev/null
  done
  /usr/bin/python3 "$root/tests/python/fuzz/fuzz_calls.py" --seconds "$seconds" --seed 1
fi

echo "== Python tests"
/usr/bin/python3 -m pytest -q -p no:cacheprovider "$root/tests/python"

#!/usr/bin/env bash
# Configures and builds the project. Usage: scripts/build.sh [--asan] [--debug] [--no-benchmarks|--module] [--fuzzers]
# The build tree is build/ (build-asan/ with --asan). Builds everything, the benchmarks and fuzzers
# included unless --no-benchmarks says otherwise (scripts/run_tests.sh passes it: no test runs them);
# --module builds the extension module alone (and the libraries it links), what the examples need;
# --fuzzers adds the file fuzzers (scripts/run_tests.sh --asan runs them).
# A new build tree uses Ninja when it is installed; an existing tree keeps its generator. Prints how
# long the build took.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

asan=OFF
build_type=Release
build_dir="$root/build"
targets=(all benchmarks)
fuzzers=()
for arg in "$@"; do
  case "$arg" in
    --asan) asan=ON; build_type=RelWithDebInfo; build_dir="$root/build-asan" ;;
    --debug) build_type=Debug ;;
    --no-benchmarks) targets=(all) ;;
    --module) targets=(kelvo_physics_double) ;;
    --fuzzers) fuzzers=(fuzzers) ;;
    *) echo "unknown option: $arg" >&2; exit 2 ;;
  esac
done
targets+=("${fuzzers[@]}")

"$root/scripts/install_deps.sh"

jobs="${KELVO_JOBS:-$(nproc)}"
generator=()
if [ ! -f "$build_dir/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
start=$(date +%s)
cmake -S "$root" -B "$build_dir" "${generator[@]}" -DCMAKE_BUILD_TYPE="$build_type" -DKELVO_SANITIZE="$asan" \
  -DPython3_EXECUTABLE=/usr/bin/python3 > "$build_dir.configure.log" 2>&1 \
  || { cat "$build_dir.configure.log"; exit 1; }
cmake --build "$build_dir" -j "$jobs" --target "${targets[@]}"
end=$(date +%s)
echo "Build finished in $((end - start)) s ($build_dir, $build_type, sanitizers $asan, $jobs jobs)."

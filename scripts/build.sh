#!/usr/bin/env bash
# Configures and builds the project. Usage: scripts/build.sh [--asan] [--debug]
# The build tree is build/ (build-asan/ with --asan). Prints how long the build took.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

asan=OFF
build_type=Release
build_dir="$root/build"
for arg in "$@"; do
  case "$arg" in
    --asan) asan=ON; build_type=RelWithDebInfo; build_dir="$root/build-asan" ;;
    --debug) build_type=Debug ;;
    *) echo "unknown option: $arg" >&2; exit 2 ;;
  esac
done

"$root/scripts/install_deps.sh"

jobs="${KELVO_JOBS:-$(nproc)}"
start=$(date +%s)
cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE="$build_type" -DKELVO_SANITIZE="$asan" \
  -DPython3_EXECUTABLE=/usr/bin/python3 > "$build_dir.configure.log" 2>&1 \
  || { cat "$build_dir.configure.log"; exit 1; }
cmake --build "$build_dir" -j "$jobs"
end=$(date +%s)
echo "Build finished in $((end - start)) s ($build_dir, $build_type, sanitizers $asan, $jobs jobs)."

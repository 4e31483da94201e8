#!/usr/bin/env bash
# Clean build without ccache that reports where the time goes. Usage: scripts/build_times.sh [build dir]
# (default build-times/). Builds what scripts/build.sh builds (the benchmarks and fuzzers included) with
# KELVO_JOBS jobs (default 2) and the same generator, the extension module first; prints the wall and
# CPU time of the module's build and of the whole build,
# the CPU time per target and of what CI builds (everything but the benchmarks and fuzzers), the 15
# slowest compiles and links (CPU seconds), and keeps the per-unit log in <build dir>/times.log.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${1:-$root/build-times}"
jobs="${KELVO_JOBS:-2}"

"$root/scripts/install_deps.sh"
rm -rf "$build_dir"
mkdir -p "$build_dir"
export CCACHE_DISABLE=1 KELVO_TIMING_LOG="$build_dir/times.log"
: > "$KELVO_TIMING_LOG"
generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
cmake -S "$root" -B "$build_dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE=/usr/bin/python3 \
  -DCCACHE_PROGRAM="$root/scripts/compile_timer.sh" -DCMAKE_CXX_LINKER_LAUNCHER="$root/scripts/compile_timer.sh" \
  > "$build_dir.configure.log" 2>&1 || { cat "$build_dir.configure.log"; exit 1; }
# First the extension module alone (what scripts/run_example.sh builds), then the rest.
cpu() { read -r user sys < "$1"; awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.0f", u + s }'; }
start=$(date +%s)
/usr/bin/time -f "%U %S" -o "$build_dir/cpu_module.txt" cmake --build "$build_dir" -j "$jobs" \
  --target kelvo_physics_double > "$build_dir/build.log" 2>&1 || { tail -40 "$build_dir/build.log"; exit 1; }
middle=$(date +%s)
/usr/bin/time -f "%U %S" -o "$build_dir/cpu.txt" cmake --build "$build_dir" -j "$jobs" --target all benchmarks \
  >> "$build_dir/build.log" 2>&1 || { tail -40 "$build_dir/build.log"; exit 1; }
end=$(date +%s)
module_cpu=$(cpu "$build_dir/cpu_module.txt")
rest_cpu=$(cpu "$build_dir/cpu.txt")
echo "Clean build of the extension module: $((middle - start)) s wall, $module_cpu s CPU ($jobs jobs, no ccache)."
echo "Clean build of everything (the module, then the tests, benchmarks and fuzzers): $((end - start)) s wall," \
     "$((module_cpu + rest_cpu)) s CPU."
echo "CPU s per target (compiles and link):"
awk '{ t = $3; sub(/\.dir\/.*/, "", t); sub(/.*CMakeFiles\//, "", t); if ($3 !~ /\.o$/) { t = $3; sub(/.*\//, "", t); sub(/\.(so|a)$/, "", t); sub(/^lib/, "", t); sub(/\.cpython.*/, "", t) }
       c[t] += $2 } END { for (t in c) printf "  %7.1f  %s\n", c[t], t }' "$KELVO_TIMING_LOG" | sort -rn
awk '{ if ($3 ~ /^benchmarks\//) b += $2; else c += $2 }
     END { printf "What CI builds (all but the benchmarks and fuzzers): %.0f s CPU; benchmarks and fuzzers: %.0f s.\n", c, b }' \
  "$KELVO_TIMING_LOG"
echo "Slowest units (CPU s, wall s, peak resident MB, output):"
sort -k2 -rn "$KELVO_TIMING_LOG" | head -15 | awk '{ printf "  %7.1f %7.1f %6d  %s\n", $2, $1, $4, $3 }'
sort -k4 -rn "$KELVO_TIMING_LOG" | head -1 | awk '{ printf "Largest unit in memory: %d MB (%s).\n", $4, $3 }'
awk '{ c += $2 } END { printf "All %d compiles and links: %.0f s CPU.\n", NR, c }' "$KELVO_TIMING_LOG"

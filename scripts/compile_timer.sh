#!/usr/bin/env bash
# Compiler launcher that records how long each compile or link took.
# Use it through scripts/build_times.sh; it appends "<wall s> <user+sys s> <output> <peak resident MB>" to
# $KELVO_TIMING_LOG
# and runs the command through ccache (which does nothing more when CCACHE_DISABLE=1).
out="?"
prev=""
for a in "$@"; do
  if [ "$prev" = "-o" ]; then out="$a"; fi
  prev="$a"
done
log="${KELVO_TIMING_LOG:-/dev/null}"
launcher=()
if command -v ccache >/dev/null 2>&1; then launcher=(ccache); fi
tmp="$(mktemp)"
/usr/bin/time -f "%e %U %S %M" -o "$tmp" "${launcher[@]}" "$@"
rc=$?
read -r wall user sys peak_kb < <(tail -n 1 "$tmp") || true
rm -f "$tmp"
cpu=$(awk -v u="${user:-0}" -v s="${sys:-0}" 'BEGIN { printf "%.2f", u + s }')
echo "${wall:-0} $cpu $out $(( ${peak_kb:-0} / 1024 ))" >> "$log"
exit $rc

#!/usr/bin/env bash
# Builds the extension module and runs the example simulation.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/build.sh" --module
source "$root/scripts/env.sh" "$root/build"
/usr/bin/python3 "$root/examples/simulate.py"

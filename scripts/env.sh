# Sourced by the run scripts: points Python at the extension module in a build tree
# and at the package sources. Usage: source scripts/env.sh BUILD_DIR
_kelvo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export PYTHONPATH="$1/python:$_kelvo_root/python${PYTHONPATH:+:$PYTHONPATH}"
export PYTHONDONTWRITEBYTECODE=1

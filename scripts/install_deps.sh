#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent: it runs
# apt-get (update and install) only when a package is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  python3 python3-dev python3-numpy python3-pytest
  pybind11-dev
  libhdf5-dev zlib1g-dev
  picojson-dev libtinyobjloader-dev libeigen3-dev libsuitesparse-dev
  python3-matplotlib python3-h5py
  googletest libgtest-dev libbenchmark-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing missing packages: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

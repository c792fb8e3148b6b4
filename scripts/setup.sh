#!/usr/bin/env bash
# Installs what the build needs from Debian and builds into build/: the named targets (for example _kelvarion,
# the Python module with the library it links), or everything when none is named. Safe to run again.
# Usage: scripts/setup.sh [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(g++ cmake ninja-build libgtest-dev libtbb-dev libpcg-cpp-dev zlib1g-dev
          python3 python3-dev python3-numpy python3-pytest python3-setuptools python3-pip python3-wheel python3-venv
          python3-matplotlib)
bash scripts/install_packages.sh "${PACKAGES[@]}"

BUILD_DIR=${KELVARION_BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVARION_WERROR=ON \
  -DPython3_EXECUTABLE=/usr/bin/python3
targets=()
if [ $# -gt 0 ]; then targets=(--target "$@"); fi
cmake --build "$BUILD_DIR" -j "$(nproc)" "${targets[@]}"

#!/usr/bin/env bash
# Installs what the build needs from Debian and builds everything into build/. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(g++ cmake ninja-build libgtest-dev libtbb-dev libpcg-cpp-dev zlib1g-dev
          python3 python3-dev python3-numpy python3-pytest python3-setuptools python3-pip python3-wheel python3-venv
          python3-matplotlib)
bash scripts/install_packages.sh "${PACKAGES[@]}"

BUILD_DIR=${KELVARION_BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVARION_WERROR=ON \
  -DPython3_EXECUTABLE=/usr/bin/python3
cmake --build "$BUILD_DIR" -j "$(nproc)"

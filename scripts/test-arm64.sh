#!/usr/bin/env bash
# Builds the core and its tests for 64-bit ARM with Debian's cross compiler into build-arm64/ and runs them
# under qemu-user. Installs what it needs first (the cross compiler, qemu-user and the arm64 multiarch
# libraries). With --bench it also builds bench_fit for ARM and prints its model digests on freMTPL2freq
# (KELVARION_ARM64_BENCH_TREES trees, default 20; numeric and categorical, 1 and 8 threads), which must equal
# those of the x86 build's bench_fit with the same arguments.
# Usage: scripts/test-arm64.sh [--bench]
set -euo pipefail
cd "$(dirname "$0")/.."

BENCH=0
for a in "$@"; do
  case $a in
    --bench) BENCH=1 ;;
    *) echo "usage: scripts/test-arm64.sh [--bench]" >&2; exit 2 ;;
  esac
done

PACKAGES=(cmake ninja-build g++-aarch64-linux-gnu qemu-user libtbb-dev:arm64 libgtest-dev:arm64 libpcg-cpp-dev)
# The benchmarks read gzip-compressed data.
[ $BENCH = 1 ] && PACKAGES+=(zlib1g-dev:arm64)
bash scripts/install_packages.sh "${PACKAGES[@]}"

start=$(date +%s)
BUILD_DIR=${KELVARION_ARM64_BUILD_DIR:-build-arm64}
LAUNCHER=()
if command -v ccache >/dev/null; then LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B "$BUILD_DIR" -G Ninja --toolchain cmake/aarch64-linux-gnu.cmake -DCMAKE_BUILD_TYPE=Release \
  -DKELVARION_WERROR=ON -DKELVARION_PYTHON=OFF -DKELVARION_BENCH=$([ $BENCH = 1 ] && echo ON || echo OFF) \
  "${LAUNCHER[@]}" >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)"
(cd "$BUILD_DIR" && ctest --output-on-failure -j "$(nproc)")
echo "arm64 build and tests: $(( $(date +%s) - start )) s"

if [ $BENCH = 1 ]; then
  cmake --build "$BUILD_DIR" -j "$(nproc)" --target bench_fit
  "${KELVARION_QEMU:-qemu-aarch64}" -L / "$BUILD_DIR/bench/bench_fit" --trees "${KELVARION_ARM64_BENCH_TREES:-20}" \
    --cases numeric,categorical --threads 1,8 2>/dev/null
fi

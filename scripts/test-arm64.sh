#!/usr/bin/env bash
# Builds the core and its tests for 64-bit ARM with Debian's cross compiler into build-arm64/ and runs them
# under qemu-user. Installs what it needs first (the cross compiler, qemu-user and the arm64 multiarch
# libraries).
# With --bench it also builds bench_fit for ARM and runs it under qemu-user on freMTPL2freq (by default 20 trees,
# numeric and categorical, 1 and 8 threads and the 4-bag fit; arguments after --bench replace these), and when
# the x86 build's bench_fit exists (build/bench/bench_fit) runs that too and fails unless every model digest
# agrees.
# Usage: scripts/test-arm64.sh [--bench [BENCH_FIT_ARGUMENTS...]]
set -euo pipefail
cd "$(dirname "$0")/.."

BENCH=0
BENCH_ARGS=(--trees 20 --cases numeric,categorical --threads 1,8 --bag)
if [ $# -gt 0 ]; then
  if [ "$1" != --bench ]; then echo "usage: scripts/test-arm64.sh [--bench [BENCH_FIT_ARGUMENTS...]]" >&2; exit 2; fi
  BENCH=1
  shift
  if [ $# -gt 0 ]; then BENCH_ARGS=("$@"); fi
fi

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
  # Case, fit, threads, training deviance and digest of each line of bench_fit's table.
  digests() {
    grep -E '^(numeric|categorical) ' |
      awk '{l = $2; for (i = 3; i <= NF - 10; i++) l = l " " $i; print $1, l, $(NF - 9), $(NF - 1), $NF}'
  }
  echo "== bench_fit on arm64 (qemu-user): ${BENCH_ARGS[*]}"
  # bench_fit writes each fit's profile to standard error.
  if ! qemu-aarch64 -L / "$BUILD_DIR/bench/bench_fit" "${BENCH_ARGS[@]}" 2>"$BUILD_DIR/bench_fit.stderr" |
      tee "$BUILD_DIR/bench_fit.out"; then
    tail -n 20 "$BUILD_DIR/bench_fit.stderr" >&2
    exit 1
  fi
  X86_BENCH=${KELVARION_BUILD_DIR:-build}/bench/bench_fit
  if [ -x "$X86_BENCH" ] && [ -n "$(digests <"$BUILD_DIR/bench_fit.out")" ]; then
    echo "== bench_fit on this machine: ${BENCH_ARGS[*]}"
    "$X86_BENCH" "${BENCH_ARGS[@]}" 2>/dev/null | tee "$BUILD_DIR/bench_fit.host.out"
    if diff <(digests <"$BUILD_DIR/bench_fit.out") <(digests <"$BUILD_DIR/bench_fit.host.out"); then
      echo "arm64 and host models identical: yes"
    else
      echo "arm64 and host models identical: NO" >&2
      exit 1
    fi
  fi
fi

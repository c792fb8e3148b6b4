#!/usr/bin/env bash
# Builds the libFuzzer targets of the document readers (clang, AddressSanitizer and UBSan) into build-fuzz/ and
# runs each for SECONDS seconds (default 20), one after another, starting from the checked-in seed corpus.
# A crash, a sanitizer report or a failed check stops the script with a failure; the input that caused it is
# left in the run directory as crash-* (or leak-*, oom-*, timeout-*). With --build-only it builds the targets and
# stops. Usage: scripts/fuzz.sh [--build-only] [SECONDS [TARGET...]]
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_ONLY=0
if [ "${1:-}" = --build-only ]; then
  BUILD_ONLY=1
  shift
fi
SECONDS_EACH=${1:-20}
shift || true
TARGETS=("$@")
if [ ${#TARGETS[@]} -eq 0 ]; then
  TARGETS=(model_json model_binary multiclass_json multiclass_binary rating_basis)
fi

PACKAGES=(clang-14 libclang-rt-14-dev cmake ninja-build libtbb-dev libpcg-cpp-dev)
bash scripts/install_packages.sh "${PACKAGES[@]}"

FUZZ_DIR=${KELVARION_FUZZ_BUILD_DIR:-build-fuzz}
cmake -S . -B "$FUZZ_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
  -DKELVARION_FUZZ=ON -DKELVARION_TESTS=OFF -DKELVARION_PYTHON=OFF -DKELVARION_BENCH=OFF >/dev/null
JOBS=${KELVARION_FUZZ_JOBS:-$(nproc)}
cmake --build "$FUZZ_DIR" -j "$JOBS" --target "${TARGETS[@]/#/fuzz_}"
[ $BUILD_ONLY = 1 ] && exit 0

# The checked-in seeds stay as they are: each run grows a corpus of its own under the build directory.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
seeds=$PWD/fuzz/corpus
bin=$(cd "$FUZZ_DIR" && pwd)/fuzz
for t in "${TARGETS[@]}"; do
  run="$FUZZ_DIR/runs/$t"
  mkdir -p "$run/corpus"
  echo "== fuzz_$t for ${SECONDS_EACH}s"
  # -rss_limit_mb also caps single allocations, so a runaway allocation is a finding, not a slow machine.
  if ! (cd "$run" && "$bin/fuzz_$t" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 corpus "$seeds/$t") >"$run/log" 2>&1; then
    tail -n 60 "$run/log" >&2
    echo "fuzz_$t found a failure; its input is in $run (crash-*, leak-*, oom-* or timeout-*)" >&2
    exit 1
  fi
  grep -E '^#[0-9]+.*DONE|^stat::(number_of_executed_units|peak_rss_mb)' "$run/log" || true
done
echo "fuzz: ${#TARGETS[@]} targets ran ${SECONDS_EACH}s each without a finding"

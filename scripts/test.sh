#!/usr/bin/env bash
# Installs, builds and runs every test: the core's GoogleTest suites through CTest, the module's pytest suite,
# the core suites and the pinned fits and tables again at the AVX2 and baseline processor levels, a short
# fuzzing run of the document readers, the core suites and the module's suite again under the address and
# undefined-behaviour sanitizers, and the core suites built for 64-bit ARM and run under qemu-user.
#
# The later builds (the fuzz targets, the two sanitizer builds, the ARM cross build and its tests) run behind the
# tests at the lowest priority, each writing a log of its own: they take only the cores the tests leave idle (the
# module's suite mostly runs on one), so the tests keep the timings of an otherwise idle machine. The fuzzing, and
# a part of the module's suite under the sanitizers, run beside the rest of that suite at the usual priority. One
# that fails shows its log and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD_DIR=${KELVARION_BUILD_DIR:-build}
ASAN_DIR=${KELVARION_ASAN_BUILD_DIR:-build-asan}
ASAN_PY_DIR=${KELVARION_ASAN_PY_BUILD_DIR:-build-asan-py}
LOGS=$BUILD_DIR/test-logs
mkdir -p "$LOGS"

# Each in a process group of its own, so that a run that stops early ends them with it.
behind=()
start_behind() {
  local name=$1
  shift
  setsid nice -n 19 bash -c "$*" >"$LOGS/$name.log" 2>&1 &
  behind+=($!)
  echo "== $name: started behind the tests (log in $LOGS/$name.log)"
}
trap 'for pid in "${behind[@]}"; do kill -- "-$pid" 2>/dev/null || true; done' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# The end of a failed one's log is shown (from line N with a third argument +N).
finish_behind() {
  local name=$1 pid=$2 shown=${3:-60}
  if ! wait "$pid"; then
    tail -n "$shown" "$LOGS/$name.log" >&2
    echo "$name failed; its log is $LOGS/$name.log" >&2
    exit 1
  fi
  echo "== $name: done"
}

# Sanitizer warnings at -O2 include known false positives in the standard library, so no -Werror here.
# The module is built with the sanitizers at -O1 in a folder of its own: that module lands there, next to links to
# the package's Python files, and python/kelvarion/ keeps the release one.
mkdir -p "$ASAN_PY_DIR/python/kelvarion"
asan_py_root=$(cd "$ASAN_PY_DIR/python" && pwd)
start_behind builds "set -euo pipefail
  bash scripts/fuzz.sh --build-only
  cmake -S . -B '$ASAN_DIR' -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVARION_SANITIZE=ON \
    -DKELVARION_PYTHON=OFF -DKELVARION_BENCH=OFF -DKELVARION_WERROR=OFF
  cmake --build '$ASAN_DIR' -j $(nproc)
  cmake -S . -B '$ASAN_PY_DIR' -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO='-O1 -g' \
    -DKELVARION_SANITIZE=ON -DKELVARION_TESTS=OFF -DKELVARION_BENCH=OFF -DKELVARION_WERROR=OFF \
    -DPython3_EXECUTABLE=/usr/bin/python3 -DKELVARION_PYTHON_OUTPUT_DIR='$asan_py_root/kelvarion'
  cmake --build '$ASAN_PY_DIR' -j $(nproc) --target _kelvarion"
builds=${behind[-1]}

(cd "$BUILD_DIR" && ctest --output-on-failure -j "$(nproc)")
PYTHONPATH="$PWD/python${PYTHONPATH:+:$PYTHONPATH}" /usr/bin/python3 -m pytest -q python/tests

# The same bits at every processor level: the core suite and the pinned fits and tables again with the kernels
# capped at AVX2 and at the baseline (on a processor without AVX-512 these repeat the lower levels). The
# baseline run also takes the C library's forms for processors without FMA, as such a machine would.
for level in avx2 baseline; do
  echo "== KELVARION_CPU=$level"
  tunables=${GLIBC_TUNABLES:-}
  [ $level = baseline ] && tunables=glibc.cpu.hwcaps=-AVX2,-FMA
  (cd "$BUILD_DIR" && GLIBC_TUNABLES=$tunables KELVARION_CPU=$level ctest --output-on-failure -j "$(nproc)")
  GLIBC_TUNABLES=$tunables KELVARION_CPU=$level PYTHONPATH="$PWD/python${PYTHONPATH:+:$PYTHONPATH}" \
    /usr/bin/python3 -m pytest -q python/tests/test_pinned_fits.py python/tests/test_pinned_tables.py
done

finish_behind builds "$builds"
# The core suite built for 64-bit ARM with the cross toolchain and run under qemu-user, behind the rest.
start_behind arm64 "bash scripts/test-arm64.sh"
arm64=${behind[-1]}

(cd "$ASAN_DIR" && ctest --output-on-failure -j "$(nproc)")

# A smoke run of every document reader's fuzz target from the seed corpus, beside the sanitizer pass below (one
# core, at the usual priority, since each input has a time limit); a finding fails the run.
setsid bash scripts/fuzz.sh "${KELVARION_FUZZ_SECONDS:-20}" >"$LOGS/fuzz.log" 2>&1 &
behind+=($!)
fuzz=${behind[-1]}
echo "== fuzz: started beside the tests (log in $LOGS/fuzz.log)"

# The module's suite again, against the module and the core built with the sanitizers. Debian's interpreter is not
# built with the sanitizers, so their runtimes are preloaded, and Python allocates with malloc so that its objects'
# memory is watched too; leaks are not looked for (the interpreter keeps much of its memory to the end). A report
# ends its process with a failure: this one's fails the run, and a child's fails the test that started it (each
# checks how its children end). Python's output is captured per test as usual, but not the file descriptors, so
# that a report of this process reaches the log.
# Left to the release run: the main job's tests (its picture, files and console), which run the job mostly as a
# child process that imports the release module from python/, and otherwise make the module calls that the other
# tests make too: under the preloaded runtimes they took five minutes.
# The interruption and nested-call tests, which run long children of their own, go in a second process beside
# the rest: each runs mostly on one core.
for f in python/kelvarion/*.py; do ln -sf "$PWD/$f" "$asan_py_root/kelvarion/"; done
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$ASAN_PY_DIR/CMakeCache.txt")
sanitized_pytest() {
  LD_PRELOAD="$("$cxx" -print-file-name=libasan.so):$("$cxx" -print-file-name=libubsan.so)" \
    ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 PYTHONMALLOC=malloc \
    PYTHONPATH="$asan_py_root${PYTHONPATH:+:$PYTHONPATH}" /usr/bin/python3 -m pytest -q --capture=sys "$@"
}
export -f sanitized_pytest
export cxx asan_py_root
side=(python/tests/test_interrupt.py python/tests/test_nested_calls.py)
setsid bash -c 'sanitized_pytest -p no:cacheprovider "$@"' sanitized_pytest "${side[@]}" >"$LOGS/sanitized-side.log" 2>&1 &
behind+=($!)
sanitized_side=${behind[-1]}
echo "== sanitized-side: ${side[*]} started beside the rest (log in $LOGS/sanitized-side.log)"
sanitized_pytest python/tests --ignore=python/tests/test_rating_picture.py \
  --ignore=python/tests/test_rating_example.py --ignore=python/tests/test_rating_files.py \
  "${side[@]/#/--ignore=}"
finish_behind sanitized-side "$sanitized_side" +1
cat "$LOGS/sanitized-side.log"

finish_behind fuzz "$fuzz"
tail -n 1 "$LOGS/fuzz.log"
finish_behind arm64 "$arm64"
grep -E "tests passed|arm64 build and tests" "$LOGS/arm64.log" || true

#!/usr/bin/env bash
# Installs, builds and runs every test: the core's GoogleTest suites through CTest, then the module's pytest suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD_DIR=${KELVARION_BUILD_DIR:-build}
(cd "$BUILD_DIR" && ctest --output-on-failure -j "$(nproc)")
if [ -d python/tests ] && ls python/tests/test_*.py >/dev/null 2>&1; then
  PYTHONPATH="$PWD/python${PYTHONPATH:+:$PYTHONPATH}" /usr/bin/python3 -m pytest -q python/tests
fi

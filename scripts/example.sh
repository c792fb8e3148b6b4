#!/usr/bin/env bash
# Installs, builds and runs the main job: a Poisson claim-frequency fit with exposure on freMTPL2freq
# (../shared/data/ or a path given as the first argument), or on a generated portfolio when the data is absent.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
PYTHONPATH="$PWD/python${PYTHONPATH:+:$PYTHONPATH}" /usr/bin/python3 examples/rating_example.py "$@"

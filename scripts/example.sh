#!/usr/bin/env bash
# Installs, builds and runs the main job: a Poisson claim-frequency fit with exposure on freMTPL2freq
# (../shared/data/, or a path given as the first argument), or on a generated portfolio with --synthetic ROWS or
# when no path is given and the default file is absent. Builds only the Python module and the library it links
# (scripts/test.sh builds the rest). The job runs in the caller's folder, so paths given to it and its picture
# rating_tables.png are taken from there.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
(cd "$repo" && bash scripts/setup.sh _kelvarion)
PYTHONPATH="$repo/python${PYTHONPATH:+:$PYTHONPATH}" /usr/bin/python3 "$repo/examples/rating_example.py" "$@"

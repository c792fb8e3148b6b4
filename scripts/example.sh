#!/usr/bin/env bash
# Installs, builds and runs the main job: a Poisson claim-frequency fit with exposure on freMTPL2freq
# (../shared/data/, or a path given as the first argument), or on a generated portfolio with --synthetic ROWS or
# when no path is given and the default file is absent. Builds only the Python module and the library it links
# (scripts/test.sh builds the rest). The job runs in the caller's folder, so paths given to it and its picture
# rating_tables.png are taken from there.
# Ctrl-C ends it with "interrupted" and exit code 130, in the build as in the job.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
trap 'echo interrupted >&2; exit 130' INT
(cd "$repo" && bash scripts/setup.sh _kelvarion)
trap - INT
# The job takes the shell's place, so that its own exit code and Ctrl-C message are the script's.
PYTHONPATH="$repo/python${PYTHONPATH:+:$PYTHONPATH}" exec /usr/bin/python3 "$repo/examples/rating_example.py" "$@"

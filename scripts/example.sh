#!/usr/bin/env bash
# Installs, builds and runs the main job: a Poisson claim-frequency fit with exposure on freMTPL2freq
# (../shared/data/, or a path given as the first argument), or on a generated portfolio with --synthetic ROWS or
# when no path is given and the default file is absent. Builds only the Python module and the library it links
# (scripts/test.sh builds the rest). The job runs in the caller's folder, so paths given to it and its picture
# rating_tables.png are taken from there.
# Standard output holds the job's output alone: the install and build lines go to a log, shown on standard error
# only when they fail. Ctrl-C ends it with "interrupted" and exit code 130, in the build as in the job.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
log=$(mktemp "${TMPDIR:-/tmp}/kelvarion-example-build.XXXXXX")
trap 'rm -f "$log"; echo interrupted >&2; exit 130' INT
# On a terminal a line says what the wait is for (the first build takes about a minute); it is wiped after.
say='building the library and the Python module...'
if [ -t 2 ]; then printf '%s' "$say" >&2; fi
status=0
(cd "$repo" && bash scripts/setup.sh _kelvarion) >"$log" 2>&1 || status=$?
if [ -t 2 ]; then printf '\r%*s\r' "${#say}" '' >&2; fi
if [ "$status" -ne 0 ]; then
  cat "$log" >&2
  echo "example.sh: error: the build failed (exit code $status); its output is above, and kept in $log" >&2
  exit "$status"
fi
rm -f "$log"
trap - INT
# The job takes the shell's place, so that its own exit code and Ctrl-C message are the script's.
PYTHONPATH="$repo/python${PYTHONPATH:+:$PYTHONPATH}" exec /usr/bin/python3 "$repo/examples/rating_example.py" "$@"

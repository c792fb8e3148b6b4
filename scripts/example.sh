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
# Writes to standard error, which may be gone (a closed pipe, a closed terminal): each is made by a subshell, so
# that a closed pipe's SIGPIPE ends that and not the script, and a failed write changes no exit code.
tell() { (printf "$@") >&2 || true; }
trap 'rm -f "$log"; tell "interrupted\n"; exit 130' INT
# On a terminal a line says what the wait is for (the first build takes about a minute); it is wiped after.
say='building the library and the Python module...'
if [ -t 2 ]; then tell '%s' "$say"; fi
status=0
(cd "$repo" && bash scripts/setup.sh _kelvarion) >"$log" 2>&1 || status=$?
if [ -t 2 ]; then tell '\r%*s\r' "${#say}" ''; fi
if [ "$status" -ne 0 ]; then
  cat "$log" >&2 || true
  tell 'example.sh: error: the build failed (exit code %s); its output is above, and kept in %s\n' "$status" "$log"
  exit "$status"
fi
rm -f "$log"
trap - INT
# The job takes the shell's place, so that its own exit code and Ctrl-C message are the script's.
PYTHONPATH="$repo/python${PYTHONPATH:+:$PYTHONPATH}" exec /usr/bin/python3 "$repo/examples/rating_example.py" "$@"

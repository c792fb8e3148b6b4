#!/usr/bin/env bash
# Installs, builds and runs the main job: a Poisson claim-frequency fit with exposure on freMTPL2freq
# (../shared/data/, or a path given as the first argument), or on a generated portfolio with --synthetic ROWS or
# when no path is given and the default file is absent. Builds only the Python module and the library it links
# (scripts/test.sh builds the rest). The job runs in the caller's folder, so paths given to it and its picture
# rating_tables.png are taken from there.
# Standard output holds the job's output alone: the install and build lines go to a log, shown on standard error
# only when they fail. Ctrl-C ends it with "interrupted" and exit code 130, in the build as in the job; a kill
# (SIGTERM) with "terminated" and 143.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
log=$(mktemp "${TMPDIR:-/tmp}/kelvarion-example-build.XXXXXX")
# Writes to standard error, which may be gone (a closed pipe, a closed terminal): each is made by a subshell, so
# that a closed pipe's SIGPIPE ends that and not the script, and a failed write changes no exit code.
tell() { (printf "$@") >&2 || true; }
# Ctrl-C, a kill (SIGTERM) and a closed terminal end the build and take its log away. The build runs in a process
# group of its own, which they end as a whole: a kill sent to the script alone would otherwise wait for it.
build=
stop() {
  if [ -n "$build" ]; then kill -TERM -- "-$build" 2>/dev/null || true; wait "$build" 2>/dev/null || true; fi
  rm -f "$log"
  if [ -n "$1" ]; then tell "$1\n"; fi
  exit "$2"
}
trap 'stop interrupted 130' INT
trap 'stop terminated 143' TERM
trap 'stop "" 129' HUP
# On a terminal a line says what the wait is for (the first build takes about a minute); it is wiped after.
say='building the library and the Python module...'
if [ -t 2 ]; then tell '%s' "$say"; fi
status=0
set -m
(cd "$repo" && exec bash scripts/setup.sh _kelvarion) >"$log" 2>&1 </dev/null &
build=$!
set +m
wait "$build" || status=$?
build=
if [ -t 2 ]; then tell '\r%*s\r' "${#say}" ''; fi
if [ "$status" -ne 0 ]; then
  cat "$log" >&2 || true
  tell 'example.sh: error: the build failed (exit code %s); its output is above, and kept in %s\n' "$status" "$log"
  exit "$status"
fi
rm -f "$log"
trap - INT TERM HUP
# The job takes the shell's place, so that its own exit code and Ctrl-C message are the script's.
PYTHONPATH="$repo/python${PYTHONPATH:+:$PYTHONPATH}" exec /usr/bin/python3 "$repo/examples/rating_example.py" "$@"

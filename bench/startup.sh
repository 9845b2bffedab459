#!/usr/bin/env bash
# Start-up time of the command line: runs `velx --help` and `velx config path` 50 times each,
# with a fresh home folder and the file credential store (no Secret Service on a session bus),
# and prints the mean wall time of one start, run and exit. Exits 1 when a mean is over the
# limit (10 ms).
#
#   bench/startup.sh [PROGRAM]     PROGRAM defaults to build/release/hosted/velx
#   RUNS=200 LIMIT_MS=10 bench/startup.sh build/release/selfhosted/velx-sh
set -euo pipefail

program=${1:-"$(dirname "$0")/../build/release/hosted/velx"}
runs=${RUNS:-50}
limit_ms=${LIMIT_MS:-10}
if [[ ! -x $program ]]; then
  echo "startup.sh: $program is not a built program (build the release tree first)" >&2
  exit 2
fi

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home VELX_CONFIG_DIR=$home/.velx VELLUMIX_DATA_DIR=$home/data XDG_RUNTIME_DIR=$home
export DBUS_SESSION_BUS_ADDRESS=unix:path=$home/no-bus
unset APPDATA DISPLAY VELX_TOKEN VELX_API_BASE VELX_PROFILE VELX_CA_CERT VELX_INSECURE

status=0
measure() {
  local start end micros
  # Warms the page cache, and makes sure the command works: a program that fails at once
  # would otherwise pass for a fast one.
  if ! "$program" "$@" >/dev/null 2>&1; then
    echo "startup.sh: $(basename "$program") $* failed" >&2
    exit 1
  fi
  start=$(date +%s%N)
  for ((i = 0; i < runs; i++)); do
    "$program" "$@" >/dev/null 2>&1 || true
  done
  end=$(date +%s%N)
  micros=$(((end - start) / runs / 1000))
  printf '%-28s %4d.%03d ms per run (%d runs, limit %d ms)\n' "$(basename "$program") $*" \
    $((micros / 1000)) $((micros % 1000)) "$runs" "$limit_ms"
  if ((micros > limit_ms * 1000)); then status=1; fi
}

measure --help
measure config path
exit $status

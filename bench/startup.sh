#!/usr/bin/env bash
# Start-up time of the command line: runs `velx --help` and `velx config path` 50 times each,
# with a fresh home folder and the file credential store (no Secret Service on a session bus),
# each run beside one of `curl --version` and one of `/bin/true`, and prints the mean wall time
# of one start, run and exit with its ratio to each reference (targets: at most 0.5 of curl
# and 3 of /bin/true). Exits 1 when a mean is over the limit (10 ms).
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

# Microseconds since the epoch, without starting a program.
now() { local t=${EPOCHREALTIME/./}; echo $((10#$t)); }

# Runs the program with the arguments, curl --version and /bin/true in turn, `runs` times, so
# that a load on the machine weighs on all three alike; prints the mean of each and the ratios.
status=0
measure() {
  # Warms the page cache, and makes sure the command works: a program that fails at once
  # would otherwise pass for a fast one.
  if ! "$program" "$@" >/dev/null 2>&1; then
    echo "startup.sh: $(basename "$program") $* failed" >&2
    exit 1
  fi
  local ours=0 curl=0 truth=0 t
  for ((i = 0; i < runs; i++)); do
    t=$(now); "$program" "$@" >/dev/null 2>&1 || true; ours=$((ours + $(now) - t))
    t=$(now); curl --version >/dev/null 2>&1; curl=$((curl + $(now) - t))
    t=$(now); /bin/true; truth=$((truth + $(now) - t))
  done
  ours=$((ours / runs)) curl=$((curl / runs)) truth=$((truth / runs > 0 ? truth / runs : 1))
  printf '%-28s %4d.%03d ms per run (%d runs, limit %d ms); %s of curl --version, %s of /bin/true\n' \
    "$(basename "$program") $*" $((ours / 1000)) $((ours % 1000)) "$runs" "$limit_ms" \
    "$(ratio "$ours" "$curl")" "$(ratio "$ours" "$truth")"
  if ((ours > limit_ms * 1000)); then status=1; fi
}

# x.yy, the ratio of two times.
ratio() { printf '%d.%02d' $(($1 / $2)) $(($1 * 100 / $2 % 100)); }

measure --help
measure config path
exit $status

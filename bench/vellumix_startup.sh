#!/usr/bin/env bash
# Start-up of the desktop app's real window, beside a peer that shows the same page: under one
# private X display and session bus, RUNS starts of vellumix, each timed from exec to its window
# mapped (xdotool search --sync --onlyvisible) and to the first request that reaches a listener
# on VELX_AGENT_SOCKET (the page's first call to the agent); and RUNS starts of zenity
# --text-info --html showing the page as vellumix assembles it, timed to its window mapped. Prints
# the medians and exits 1 when vellumix maps later than 1.2x zenity or its first request comes
# later than 2x zenity's mapping.
#
#   bench/vellumix_startup.sh [BUILD]     BUILD defaults to build/release (its hosted/vellumix);
#                                          the page tool is the test tree's vellumix_page
#   RUNS=9 bench/vellumix_startup.sh build/test
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
program=$build/hosted/vellumix
pagetool=$build/tests/winui/vellumix_page
[[ -x $pagetool ]] || pagetool=$root/build/test/tests/winui/vellumix_page
runs=${RUNS:-7}
for f in "$program" "$pagetool"; do
  if [[ ! -x $f ]]; then
    echo "vellumix_startup.sh: $f is not built (the release tree's vellumix_hosted, the test tree's vellumix_page)" >&2
    exit 2
  fi
done
for tool in Xvfb dbus-daemon xdotool zenity python3; do
  command -v "$tool" >/dev/null || { echo "vellumix_startup.sh: $tool is missing (scripts/setup)" >&2; exit 2; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# One display and one bus for every run; no panel, so each start shows its window.
Xvfb -displayfd 4 -nolisten tcp -screen 0 1600x1000x24 4>"$work/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.05; done
export DISPLAY=":$(head -1 "$work/display")"
dbus-daemon --session --nofork --nopidfile --print-address=5 5>"$work/bus" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -s $work/bus ]] && break; sleep 0.05; done
export DBUS_SESSION_BUS_ADDRESS=$(head -1 "$work/bus")
export NO_AT_BRIDGE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 GDK_BACKEND=x11 ASAN_OPTIONS=detect_leaks=0
export HOME=$work/home XDG_DATA_HOME=$work/home/data XDG_CONFIG_HOME=$work/home/config
mkdir -p "$HOME"
"$pagetool" >"$work/page.html"

now_ms() { date +%s%3N; }

# Milliseconds from start until a visible window named like $1 exists.
wait_mapped() {
  local start=$1 name=$2
  timeout 60 xdotool search --sync --onlyvisible --name "$name" >/dev/null
  echo $(($(now_ms) - start))
}

median() { sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : int((a[NR / 2] + a[NR / 2 + 1]) / 2) }'; }

: >"$work/mapped" >"$work/first" >"$work/peer"
for ((i = 0; i < runs; i++)); do
  run=$work/run$i
  mkdir -p "$run"
  export VELX_AGENT_SOCKET=$run/agent.sock
  # A listener in the agent's place: it notes when the first bytes of a request arrive.
  python3 - "$VELX_AGENT_SOCKET" "$run/first" <<'PY' &
import socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1]); s.listen(4)
c, _ = s.accept()
c.recv(1)
open(sys.argv[2], "w").write(str(int(time.time() * 1000)))
time.sleep(30)
PY
  listener=$!
  for _ in $(seq 100); do [[ -S $VELX_AGENT_SOCKET ]] && break; sleep 0.02; done
  start=$(now_ms)
  "$program" >"$run/out" 2>&1 &
  app=$!
  wait_mapped "$start" '^Vellumix$' >>"$work/mapped"
  for _ in $(seq 300); do [[ -s $run/first ]] && break; sleep 0.02; done
  [[ -s $run/first ]] || { echo "vellumix_startup.sh: no request reached the agent's socket" >&2; exit 1; }
  echo $(($(cat "$run/first") - start)) >>"$work/first"
  kill "$app" "$listener" 2>/dev/null || true
  wait "$app" "$listener" 2>/dev/null || true

  start=$(now_ms)
  zenity --text-info --html --title "Peer page" --filename "$work/page.html" >/dev/null 2>&1 &
  peer=$!
  wait_mapped "$start" '^Peer page$' >>"$work/peer"
  kill "$peer" 2>/dev/null || true
  wait "$peer" 2>/dev/null || true
done

mapped=$(median <"$work/mapped")
first=$(median <"$work/first")
peer=$(median <"$work/peer")
printf 'vellumix window mapped      %5d ms (median of %d)\n' "$mapped" "$runs"
printf 'vellumix first agent call   %5d ms\n' "$first"
printf 'zenity --html window mapped %5d ms\n' "$peer"
ok=$(awk -v m="$mapped" -v f="$first" -v p="$peer" 'BEGIN { print (m <= 1.2 * p && f <= 2 * p) ? 1 : 0 }')
printf 'ratios: mapped %.2f (target <= 1.2), first call %.2f (target <= 2)\n' \
  "$(awk -v a="$mapped" -v b="$peer" 'BEGIN { print a / b }')" "$(awk -v a="$first" -v b="$peer" 'BEGIN { print a / b }')"
[[ $ok == 1 ]]

#!/usr/bin/env bash
# Start-up of the desktop app's real window beside a peer that shows the same picture. Under one
# private X display and session bus, RUNS starts of vellumix and RUNS starts of zenity
# --text-info --html, taken in turn. Each start is timed from the moment its program is started to
# the first screenshot in which the page is drawn: the page's background colour (#fdf6e3) and the
# accent of the brand mark (#2aa198) are both on the screen. That is the same milestone for both
# programs: the window is up and the page's first view has reached the screen. zenity runs no
# scripts, so it is given the page as vellumix assembles it with that first view already drawn
# (chromium's --dump-dom of it): the peer is the floor for a WebKitGTK window drawing that view,
# and vellumix's figure also holds running the page's scripts. Screenshots are polled as fast as
# the display gives them (the poll period is printed; a figure is late by at most one period).
#
# No agent answers during a run (its socket is in an empty folder), so vellumix draws the same
# first view as the peer, "Connecting to the Vellumix background service…"; it would start an
# agent only after 8 s of retries, long after the run has ended.
#
# Prints every run's figure, then per program the median and the worst (the slowest run), and
# exits 1 when vellumix's median is over 1.2 times zenity's. A long worst beside a short median is
# a tail: some starts pay for something the others do not.
#
#   bench/vellumix_startup.sh [BUILD]     BUILD defaults to build/release (its hosted/vellumix)
#   RUNS=15 bench/vellumix_startup.sh
#
# What is missing is built first: vellumix in BUILD (build/release through its preset), and the
# page tool vellumix_page, found in BUILD or the test tree and otherwise built with the test
# preset (it is a test tool; the release preset builds no tests).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
program=$build/hosted/vellumix
runs=${RUNS:-11}
for tool in Xvfb dbus-daemon zenity python3 chromium; do
  command -v "$tool" >/dev/null || { echo "vellumix_startup.sh: $tool is missing (scripts/setup)" >&2; exit 2; }
done

if [[ ! -x $program && $build == "$root/build/release" ]]; then
  echo "vellumix_startup.sh: building vellumix (release preset)" >&2
  (cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release -j 4 --target vellumix_hosted >/dev/null)
fi
[[ -x $program ]] || { echo "vellumix_startup.sh: $program is not built" >&2; exit 2; }
pagetool=""
for f in "$build/tests/winui/vellumix_page" "$root/build/test/tests/winui/vellumix_page"; do
  [[ -x $f ]] && { pagetool=$f; break; }
done
if [[ -z $pagetool ]]; then
  echo "vellumix_startup.sh: building the page tool (test preset)" >&2
  (cd "$root" && cmake --preset test >/dev/null && cmake --build --preset test -j 4 --target vellumix_page >/dev/null)
  pagetool=$root/build/test/tests/winui/vellumix_page
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# One display (black root, so nothing before the window holds the page's colours) and one bus
# for every run; no panel, so each start shows its window.
Xvfb -displayfd 4 -nolisten tcp -br -screen 0 1280x800x24 4>"$work/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.05; done
export DISPLAY=":$(head -1 "$work/display")"
dbus-daemon --session --nofork --nopidfile --print-address=5 5>"$work/bus" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -s $work/bus ]] && break; sleep 0.05; done
export DBUS_SESSION_BUS_ADDRESS=$(head -1 "$work/bus")
# WebKit draws as it does for a user (composited); the tests' WEBKIT_DISABLE_COMPOSITING_MODE
# splits starts into two groups about 450 ms apart (that path waits up to half a second for the
# page process's first picture), for both programs alike.
unset WEBKIT_DISABLE_COMPOSITING_MODE
export NO_AT_BRIDGE=1 GDK_BACKEND=x11 ASAN_OPTIONS=detect_leaks=0
export HOME=$work/home XDG_DATA_HOME=$work/home/data XDG_CONFIG_HOME=$work/home/config
export XDG_CACHE_HOME=$work/home/cache
mkdir -p "$HOME"
"$pagetool" >"$work/page.html"
# The page's first view as its scripts draw it with no agent bridge: "Connecting to …".
timeout 60 chromium --headless --no-sandbox --disable-gpu --dump-dom "file://$work/page.html" \
  >"$work/drawn.html" 2>/dev/null
grep -q '<div id="app"><div class="center"><svg' "$work/drawn.html" ||
  { echo "vellumix_startup.sh: chromium did not draw the page's first view" >&2; exit 2; }

# Starts the program given, polls screenshots of the whole screen until both colours are on it,
# prints the milliseconds from the start to that screenshot and the mean poll period, then ends
# the program and waits for it, and for its screen to be black again.
cat >"$work/drawn.py" <<'PY'
import ctypes, ctypes.util, os, signal, subprocess, sys, time

class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
                ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]

x = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XDisplayWidth.argtypes = x.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
x.XGetImage.restype = ctypes.POINTER(XImage)
x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                        ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
x.XDestroyImage.argtypes = [ctypes.POINTER(XImage)]
ZPIXMAP, ALL_PLANES = 2, 0xFFFFFFFF
dpy = x.XOpenDisplay(None)
root = x.XDefaultRootWindow(dpy)
width, height = x.XDisplayWidth(dpy, 0), x.XDisplayHeight(dpy, 0)

def screen():
    img = x.XGetImage(dpy, root, 0, 0, width, height, ALL_PLANES, ZPIXMAP)
    data = ctypes.string_at(img.contents.data, img.contents.bytes_per_line * img.contents.height)
    x.XDestroyImage(img)
    return data

def holds(data, rgb):
    # 32 bits a pixel, blue first.
    want = bytes([rgb & 0xFF, (rgb >> 8) & 0xFF, rgb >> 16])
    at = data.find(want)
    while at >= 0:
        if at % 4 == 0:
            return True
        at = data.find(want, at + 1)
    return False

BACKGROUND, ACCENT = 0xFDF6E3, 0x2AA198
start = time.monotonic()
child = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         start_new_session=True)
polls = 0
drawn = None
while time.monotonic() - start < 30:
    data = screen()
    polls += 1
    if holds(data, BACKGROUND) and holds(data, ACCENT):
        drawn = time.monotonic() - start
        break
period = (time.monotonic() - start) / polls
os.killpg(child.pid, signal.SIGKILL)
child.wait()
while holds(screen(), BACKGROUND):
    time.sleep(0.01)
if drawn is None:
    sys.exit("the page was not drawn within 30 s")
print(int(drawn * 1000), "%.1f" % (period * 1000))
PY

median() { sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : int((a[NR / 2] + a[NR / 2 + 1]) / 2) }'; }
worst() { sort -n | tail -1; }

: >"$work/vellumix" >"$work/zenity" >"$work/periods"
# The first start in the fresh home builds the caches both programs share (fonts, the software
# renderer's shaders): one start of each, not counted, comes first.
for ((i = -1; i < runs; i++)); do
  run=$work/run$i
  mkdir -p "$run"
  export VELX_AGENT_SOCKET=$run/agent.sock VELLUMIX_DATA_DIR=$run/data
  read -r ms period < <(python3 "$work/drawn.py" "$program")
  ((i < 0)) || { echo "$ms" >>"$work/vellumix"; echo "$period" >>"$work/periods"; }
  read -r ms period < <(python3 "$work/drawn.py" zenity --text-info --html --title "Peer page" \
    --width 1180 --height 760 --filename "$work/drawn.html")
  ((i < 0)) || { echo "$ms" >>"$work/zenity"; echo "$period" >>"$work/periods"; }
done

vm=$(median <"$work/vellumix")
vw=$(worst <"$work/vellumix")
zm=$(median <"$work/zenity")
zw=$(worst <"$work/zenity")
poll=$(median <"$work/periods")
echo "page drawn, ms from the program's start, $runs runs each (screenshots every $poll ms):"
printf '  vellumix        %s\n' "$(paste -sd' ' "$work/vellumix")"
printf '  zenity --html   %s\n' "$(paste -sd' ' "$work/zenity")"
printf 'vellumix        median %5d ms  worst %5d ms\n' "$vm" "$vw"
printf 'zenity --html   median %5d ms  worst %5d ms\n' "$zm" "$zw"
printf 'median ratio %.2f (target <= 1.2)\n' "$(awk -v a="$vm" -v b="$zm" 'BEGIN { print a / b }')"
awk -v a="$vm" -v b="$zm" 'BEGIN { exit !(a <= 1.2 * b) }'

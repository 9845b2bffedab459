#!/bin/sh
# Runs a test program in a private D-Bus session whose gnome-keyring is unlocked with a known
# password, under a temporary HOME, so no test touches the user's own keyring. When the keyring
# cannot start, the program still runs, with VELX_TEST_NO_KEYRING saying why, and skips.
set -u
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT INT TERM
export HOME="$tmp/home"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config"
export XDG_CACHE_HOME="$HOME/.cache" XDG_RUNTIME_DIR="$tmp/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$HOME" "$XDG_RUNTIME_DIR" || exit 1
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    VELX_TEST_NO_KEYRING="$tool is not installed" "$@"
    exit $?
  fi
done

dbus-run-session -- sh -c '
  if ! printf %s velx-test-keyring | gnome-keyring-daemon --unlock --components=secrets >/dev/null; then
    export VELX_TEST_NO_KEYRING="gnome-keyring-daemon --unlock failed"
  fi
  exec "$@"' sh "$@"

#!/bin/sh
# Runs one test program inside a private D-Bus session with a throw-away,
# unlocked gnome-keyring as its Secret Service, and a throw-away home. The
# login keyring is made with a throw-away password: an empty one makes none.
# With --no-keyring first, the session has no Secret Service of its own.
# Exits 77 (skipped) when the tools are not installed.
set -eu
keyring=yes
if [ "${1:-}" = "--no-keyring" ]; then
  keyring=no
  shift
fi
tools=dbus-run-session
if [ "$keyring" = yes ]; then tools="$tools gnome-keyring-daemon"; fi
for tool in $tools; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIPPED: $tool is not installed (packages dbus and gnome-keyring)"
    exit 77
  fi
done
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zozide-secret-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/config" "$scratch/data" "$scratch/run"
chmod 0700 "$scratch/run"
export HOME="$scratch" XDG_CONFIG_HOME="$scratch/config" XDG_DATA_HOME="$scratch/data" \
  XDG_RUNTIME_DIR="$scratch/run"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
if [ "$keyring" = no ]; then
  dbus-run-session -- "$@"
  exit
fi
dbus-run-session -- sh -c 'printf "throwaway" | gnome-keyring-daemon --unlock --components=secrets >/dev/null; exec "$@"' \
  sh "$@"

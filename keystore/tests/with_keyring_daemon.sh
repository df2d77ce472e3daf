#!/usr/bin/env bash
# Runs a command against a real gnome-keyring-daemon on a private D-Bus session, with HOME and
# the XDG folders in a temporary folder, so no real keyring is ever touched.
# Usage: with_keyring_daemon.sh [--no-daemon] COMMAND [ARGS...]
#   --no-daemon: the private session bus only, for tests that serve the Secret Service name
#   themselves.
set -euo pipefail

daemon=yes
if [[ "${1:-}" == "--no-daemon" ]]; then
  daemon=no
  shift
fi

if [[ "${1:-}" != "--inside" ]]; then
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/zz-keyring-XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
  mkdir -p "$tmp/home" "$tmp/data" "$tmp/config" "$tmp/cache" "$tmp/runtime"
  chmod 700 "$tmp/runtime"
  export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config"
  export XDG_CACHE_HOME="$tmp/cache" XDG_RUNTIME_DIR="$tmp/runtime"
  unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL
  # dbus-run-session ends the bus (and with it the daemon's session) when the command ends.
  status=0
  export ZZ_KEYRING_DAEMON="$daemon"
  dbus-run-session -- bash "$0" --inside "$@" || status=$?
  exit "$status"
fi
shift

if [[ "${ZZ_KEYRING_DAEMON:-yes}" == "no" ]]; then
  ZZ_KEYRING_TEST_SESSION=1 exec "$@"
fi

printf 'pw' | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null

# Wait, with a deadline, until the daemon owns the Secret Service name.
owner_pid=""
for _ in $(seq 1 200); do
  if owner_pid=$(dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus \
      /org/freedesktop/DBus org.freedesktop.DBus.GetConnectionUnixProcessID \
      string:org.freedesktop.secrets 2>/dev/null); then
    break
  fi
  owner_pid=""
  sleep 0.05
done
if [[ -z "$owner_pid" ]]; then
  echo "with_keyring_daemon: org.freedesktop.secrets got no owner within 10 s" >&2
  exit 1
fi
owner_pid=$(awk '{print $NF}' <<<"$owner_pid")

status=0
ZZ_KEYRING_TEST_SESSION=1 "$@" || status=$?
kill "$owner_pid" 2>/dev/null || true
exit "$status"

#!/usr/bin/env bash
# Runs a WebKit test program the way it needs to run: private HOME and XDG folders, its own X
# server (Xvfb) and its own D-Bus session. Listing the tests needs none of that.
set -uo pipefail
for arg in "$@"; do
  if [[ "$arg" == --gtest_list_tests ]]; then exec "$@"; fi
done
tmp=$(mktemp -d /tmp/zz-webkit.XXXXXX)
xvfb_pid=
cleanup() {
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
export HOME="$tmp/home" XDG_CACHE_HOME="$tmp/cache" XDG_DATA_HOME="$tmp/data"
export XDG_CONFIG_HOME="$tmp/config" XDG_RUNTIME_DIR="$tmp/run"
mkdir -p "$HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# No accessibility bus: it is not under test and only slows every start.
export NO_AT_BRIDGE=1
Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 200); do
  [[ -s "$tmp/display" ]] && break
  sleep 0.05
done
if [[ ! -s "$tmp/display" ]]; then
  echo "with_display: Xvfb did not start" >&2
  cat "$tmp/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$(head -n1 "$tmp/display")"
dbus-run-session -- "$@"

#!/usr/bin/env bash
# Runs a command inside a headless Wayland session of its own: sway with two outputs (the second
# at scale 2) and XWayland, a private session bus with the desktop portal and its wlroots
# backend, and PipeWire with WirePlumber. sway refuses to run as root, so under root it runs as
# nobody with a runtime folder of its own; everything else runs as the caller, which reaches
# sway's sockets through their paths.
#
# The command sees WAYLAND_DISPLAY (a path), DISPLAY (XWayland), SWAYSOCK and
# DBUS_SESSION_BUS_ADDRESS. Exit 77 and a line "wayland fixture: skipped: REASON" when this
# machine cannot run the session.
set -uo pipefail

skip() {
  echo "wayland fixture: skipped: $*" >&2
  exit 77
}

for tool in sway Xwayland dbus-daemon pipewire wireplumber grim swaymsg wtype xhost xdpyinfo; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done
[[ -x /usr/libexec/xdg-desktop-portal ]] || skip "xdg-desktop-portal is not installed"
[[ -x /usr/libexec/xdg-desktop-portal-wlr ]] || skip "xdg-desktop-portal-wlr is not installed"

work="$(mktemp -d)"
chmod 0755 "$work"
pids=()
cleanup() {
  [[ -n "${ZZ_KEEP_FIXTURE:-}" ]] && cp -r "$work" /tmp/i73-fixture-last
  local p
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    p=${pids[i]}
    kill -TERM "$p" 2>/dev/null
  done
  for p in "${pids[@]}"; do
    # Guarded: a child that ignores TERM gets KILL after two seconds.
    for _ in $(seq 20); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT

# sway's own runtime folder: private to the user it runs as.
sway_rt="$work/sway-runtime"
mkdir -m 0700 "$sway_rt"
as_sway=()
if [[ $(id -u) -eq 0 ]]; then
  chown 65534:65534 "$sway_rt"
  as_sway=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi

cat >"$sway_rt/config" <<'CONF'
output HEADLESS-1 resolution 1280x720 position 0 0 scale 1
output HEADLESS-2 resolution 1920x1080 position 1280 0 scale 2
focus_follows_mouse no
xwayland enable
exec sh -c 'xhost +si:localuser:CALLER >/dev/null 2>&1; echo "$DISPLAY" > "$XDG_RUNTIME_DIR/display.tmp" && mv "$XDG_RUNTIME_DIR/display.tmp" "$XDG_RUNTIME_DIR/display"'
CONF
# XWayland lets in only the user it runs as; sway's first client lets the caller in too.
sed -i "s/CALLER/$(id -un)/" "$sway_rt/config"
[[ $(id -u) -eq 0 ]] && chown 65534:65534 "$sway_rt/config"

(
  cd "$sway_rt" || exit 1
  exec env -i PATH=/usr/bin:/bin HOME="$sway_rt" XDG_RUNTIME_DIR="$sway_rt" \
    WLR_BACKENDS=headless WLR_HEADLESS_OUTPUTS=2 WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
    "${as_sway[@]}" sway -c "$sway_rt/config"
) >"$work/sway.log" 2>&1 &
pids+=($!)

# Every wait is guarded: ten seconds for the compositor, its XWayland display and the bus.
for _ in $(seq 100); do
  [[ -S "$sway_rt/wayland-1" && -s "$sway_rt/display" ]] && break
  kill -0 "${pids[0]}" 2>/dev/null || break
  sleep 0.1
done
if [[ ! -S "$sway_rt/wayland-1" || ! -s "$sway_rt/display" ]]; then
  tail -5 "$work/sway.log" >&2
  skip "sway did not start a headless session here"
fi

export WAYLAND_DISPLAY="$sway_rt/wayland-1"
export DISPLAY="$(cat "$sway_rt/display")"
export SWAYSOCK="$(ls "$sway_rt"/sway-ipc.*.sock 2>/dev/null | head -1)"
export XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=sway
# The caller's own runtime folder, for the bus, PipeWire and the portal.
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
unset GDK_BACKEND

# The session bus activates the portal and its backend with the environment above.
address_file="$work/bus-address"
dbus-daemon --session --nofork --nopidfile --address="unix:path=$XDG_RUNTIME_DIR/bus" \
  --print-address=3 3>"$address_file" >"$work/dbus.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -s "$address_file" ]] && break; sleep 0.1; done
[[ -s "$address_file" ]] || skip "the session bus did not start"
export DBUS_SESSION_BUS_ADDRESS="$(head -1 "$address_file")"

pipewire >"$work/pipewire.log" 2>&1 &
pids+=($!)
wireplumber >"$work/wireplumber.log" 2>&1 &
pids+=($!)

# The XWayland server starts on its first client; this one waits for it.
for _ in $(seq 100); do
  xdpyinfo >"$work/xdpyinfo.log" 2>&1 && break
  sleep 0.1
done
xdpyinfo >/dev/null 2>&1 || { tail -n 3 "$work/xdpyinfo.log" >&2; grep -i xwayland "$work/sway.log" | tail -5 >&2; skip "XWayland did not answer on $DISPLAY"; }

export ZZ_WAYLAND_FIXTURE_LOGS="$work"
"$@"
rc=$?
if [[ $rc -ne 0 && $rc -ne 77 ]]; then
  echo "--- sway.log (tail)" >&2
  tail -20 "$work/sway.log" >&2
fi
exit $rc

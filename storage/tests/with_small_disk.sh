#!/usr/bin/env bash
# with_small_disk.sh <program> [args...]
# Runs the program with ZZ_SMALL_DISK naming an empty 4 MiB tmpfs of its own, mounted in a
# private mount namespace that ends with the program: a disk a test can fill for real. Root
# mounts it directly; anyone else in a user namespace of their own.
set -euo pipefail
dir=$(mktemp -d "${TMPDIR:-/tmp}/zz-small-disk-XXXXXX")
trap 'rmdir "$dir" 2>/dev/null || true' EXIT
if [[ "$(id -u)" == 0 ]]; then
  ns=(unshare --mount --propagation private)
else
  ns=(unshare --map-root-user --mount --propagation private)
fi
# A machine that allows no mount namespace (a container without the right) runs the program
# without the disk: the cases that need it skip and say why.
if ! why=$("${ns[@]}" bash -c 'mount -t tmpfs -o size=4m tmpfs "$0"' "$dir" 2>&1); then
  ZZ_SMALL_DISK_MISSING="no tmpfs of the test's own can be mounted here: ${why//$'\n'/ }" "$@"
  exit
fi
"${ns[@]}" bash -c 'mount -t tmpfs -o size=4m tmpfs "$0" && ZZ_SMALL_DISK="$0" exec "$@"' \
  "$dir" "$@"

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
"${ns[@]}" bash -c 'mount -t tmpfs -o size=4m tmpfs "$0" && ZZ_SMALL_DISK="$0" exec "$@"' \
  "$dir" "$@"

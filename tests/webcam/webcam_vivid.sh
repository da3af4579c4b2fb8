#!/usr/bin/env bash
# Boots the vivid VM once, with v4l2loopback as /dev/video1 beside vivid's
# /dev/video0, and runs the webcam-format test binary inside it.
# Usage: webcam_vivid.sh VIVID_VM_DIR TEST_BINARY BUILD_DIR
# Exit 77 (skipped) when QEMU or a guest kernel is not installed.
set -u
vm_dir=$1
binary=$2
# The guest's /tmp, /run and /dev/shm are fresh: share the build tree so that
# the binaries are there wherever the tree lies.
build_dir=${3:-$(dirname "$binary")}

skip() {
  echo "SKIPPED: webcam formats on vivid: $*"
  exit 77
}

[ -f "${vm_dir}/run" ] && [ -f "${vm_dir}/setup" ] || skip "the VM harness is missing (${vm_dir})"
setup_log=$(bash "${vm_dir}/setup" 2>&1)
if [ $? -ne 0 ]; then
  command -v qemu-system-x86_64 >/dev/null 2>&1 || skip "QEMU cannot be installed: $(printf '%s\n' "$setup_log" | tail -n 1)"
  compgen -G "/boot/vmlinuz-*" >/dev/null || skip "no Debian kernel can be installed: $(printf '%s\n' "$setup_log" | tail -n 1)"
  printf '%s\n' "$setup_log" >&2
  exit 1
fi

log=$(mktemp)
trap 'rm -f "$log"' EXIT
# Inside, everything runs about 13 times slower: the test's time limits are
# stretched.
bash "${vm_dir}/run" --timeout 840 --loopback 'video_nr=1 exclusive_caps=1' --share "${build_dir}" -- \
  env CAMCAST_E2E_SLOWDOWN=13 "${binary}" --gtest_color=no 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
[ "$status" -eq 2 ] && echo "webcam_vivid: the VM harness refused to run (status 2)" >&2
# A case that skipped itself in the guest has tested nothing.
if [ "$status" -eq 0 ] && grep -q '^\[  SKIPPED \]' "$log"; then
  echo "webcam cases were skipped inside the VM"
  exit 1
fi
exit "$status"

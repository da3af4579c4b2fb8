#!/usr/bin/env bash
# Boots the vivid VM once and runs the set-up test binary inside it.
# Usage: vivid_setup.sh VIVID_VM_DIR TEST_BINARY [BUILD_DIR]
# Exit 77 (skipped) when QEMU or a guest kernel is not installed.
set -u
vm_dir=$1
binary=$2
# The guest's /tmp, /run and /dev/shm are fresh: share the build tree so the
# binary is there wherever the tree lies.
build_dir=${3:-$(dirname "$binary")}

if ! command -v qemu-system-x86_64 >/dev/null 2>&1; then
  echo "SKIPPED: vivid set-up test: qemu-system-x86_64 is not installed (run ${vm_dir}/setup)"
  exit 77
fi
if ! compgen -G "/lib/modules/*/kernel/drivers/media/test-drivers/vivid/vivid.ko*" >/dev/null ||
   ! compgen -G "/boot/vmlinuz-*" >/dev/null; then
  echo "SKIPPED: vivid set-up test: no Debian kernel with the vivid module is installed (run ${vm_dir}/setup)"
  exit 77
fi
if [ ! -f "${vm_dir}/run" ]; then
  echo "SKIPPED: vivid set-up test: the VM harness ${vm_dir}/run is missing"
  exit 77
fi

# Software emulation is slow, more so beside a parallel test run.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
bash "${vm_dir}/run" --timeout 480 --share "${build_dir}" -- "${binary}" --gtest_color=no 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
# A case that skipped itself in the guest has tested nothing.
if [ "$status" -eq 0 ] && grep -q '^\[  SKIPPED \]' "$log"; then
  echo "vivid set-up cases were skipped inside the VM"
  exit 1
fi
exit "$status"

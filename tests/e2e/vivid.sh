#!/usr/bin/env bash
# The end-to-end matrix (every pixel format x I/O method x transport) against
# Linux's own vivid driver, all in one boot of the VM in ../shared/vivid-vm.
#   vivid.sh REPO_ROOT E2E_TEST_BINARY BUILD_DIR
# Exits 77 (skipped) only when QEMU or the kernel cannot be installed.
set -u
repo=$1
test_bin=$2
# The guest sees the host's files, but its /tmp, /run and /dev/shm are fresh:
# the build tree is shared so that its programs are there wherever it lies.
build_dir=${3:-$(dirname "$test_bin")}
vm="$repo/../shared/vivid-vm"

skip() {
  echo "e2e_vivid SKIPPED: $*"
  exit 77
}

[ -f "$vm/run" ] && [ -f "$vm/setup" ] || skip "the VM harness is missing ($vm)"
setup_log=$(bash "$vm/setup" 2>&1)
if [ $? -ne 0 ]; then
  command -v qemu-system-x86_64 >/dev/null 2>&1 || skip "QEMU cannot be installed: $(printf '%s\n' "$setup_log" | tail -n 1)"
  ls /boot/vmlinuz-*-amd64 >/dev/null 2>&1 || skip "no Debian kernel can be installed: $(printf '%s\n' "$setup_log" | tail -n 1)"
  printf '%s\n' "$setup_log" >&2
  exit 1
fi

# Inside, everything runs about 13 times slower: the test's time limits are
# stretched, and the camera runs at 5 frames a second at 640x480.
guest_script='
set -e
v4l2-ctl -d /dev/video0 --set-fmt-video=width=640,height=480,pixelformat=YUYV -p 5 >/dev/null
export CAMCAST_E2E_DEVICE=/dev/video0 CAMCAST_E2E_SLOWDOWN=13
exec "$0" --gtest_filter="All/Matrix.*"
'
bash "$vm/run" --timeout 840 --share "$build_dir" -- bash -c "$guest_script" "$test_bin"
status=$?
[ $status -eq 2 ] && echo "e2e_vivid: the VM harness refused to run (status 2)" >&2
exit $status

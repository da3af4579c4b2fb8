# Cross build for 64-bit ARM (aarch64) on Debian: the cross compilers of
# crossbuild-essential-arm64 and the arm64 multiarch libraries
# (/usr/lib/aarch64-linux-gnu). Test programs run under qemu-user: ctest
# starts them through CMAKE_CROSSCOMPILING_EMULATOR, and the programs they
# start themselves run through the kernel's binfmt_misc entry for aarch64.
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# `make arm64` does all of it, packages included.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CAMCAST_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${CAMCAST_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${CAMCAST_CROSS_TRIPLE}-g++)
# Debian's multiarch layout: arm64 libraries and their CMake packages live in
# lib/aarch64-linux-gnu beside the host's, headers of the same package in
# /usr/include (arch-specific ones in /usr/include/aarch64-linux-gnu).
set(CMAKE_LIBRARY_ARCHITECTURE ${CAMCAST_CROSS_TRIPLE})

# Programs (qemu, v4l2-ctl, ffmpeg) are the host's; libraries and packages
# only the target's, so that no x86-64 library is ever linked.
set(CMAKE_FIND_ROOT_PATH /usr/${CAMCAST_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

find_program(CAMCAST_QEMU_AARCH64 qemu-aarch64)
if(CAMCAST_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CAMCAST_QEMU_AARCH64})
endif()

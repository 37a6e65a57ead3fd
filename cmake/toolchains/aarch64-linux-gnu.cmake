# SPDX-License-Identifier: BSD-3-Clause
# Cross build for 64-bit little-endian Arm:
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
# (Debian: g++-aarch64-linux-gnu, qemu-user; make cross-deps installs them.)
set(AGGR_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(AGGR_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

# SPDX-License-Identifier: BSD-3-Clause
# Cross build for 32-bit little-endian x86:
#   cmake -S . -B build-i686 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/i686-linux-gnu.cmake
# (Debian: g++-i686-linux-gnu, qemu-user; make cross-deps installs them.)
set(AGGR_CROSS_TRIPLE i686-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(AGGR_CROSS_QEMU qemu-i386)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

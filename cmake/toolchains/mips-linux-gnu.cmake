# SPDX-License-Identifier: BSD-3-Clause
# Cross build for 32-bit big-endian MIPS32 (the routers' CPU):
#   cmake -S . -B build-mips -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mips-linux-gnu.cmake
# (Debian: g++-mips-linux-gnu, qemu-user; make cross-deps installs them.)
set(AGGR_CROSS_TRIPLE mips-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(AGGR_CROSS_QEMU qemu-mips)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

# SPDX-License-Identifier: BSD-3-Clause
# Shared part of the cross toolchains: Debian's cross g++ for AGGR_CROSS_TRIPLE, the target's
# libraries from /usr/AGGR_CROSS_TRIPLE, and qemu-user as the emulator that runs what the build
# makes (the tests, GoogleTest's discovery, the e2e scripts through AGGR_RUNNER).
# The including file sets AGGR_CROSS_TRIPLE, CMAKE_SYSTEM_PROCESSOR and AGGR_CROSS_QEMU.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${AGGR_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${AGGR_CROSS_TRIPLE}-g++)

set(AGGR_CROSS_SYSROOT /usr/${AGGR_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${AGGR_CROSS_SYSROOT})
# Programs (git, scdoc, python3) are the build host's; libraries, headers and packages only the
# target's, so that a host library is never linked into a target program.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config likewise: the target's .pc files only (Debian installs none for the cross targets,
# so what needs a target library is left out of the build; see tools/CMakeLists.txt).
set(ENV{PKG_CONFIG_LIBDIR}
    "/usr/lib/${AGGR_CROSS_TRIPLE}/pkgconfig:${AGGR_CROSS_SYSROOT}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

set(CMAKE_CROSSCOMPILING_EMULATOR ${AGGR_CROSS_QEMU} -L ${AGGR_CROSS_SYSROOT})

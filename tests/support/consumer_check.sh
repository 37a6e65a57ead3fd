#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Builds examples/consumer against the aggr installed under PREFIX, once through
# find_package(aggr CONFIG) and once through pkg-config, and runs both programs.
# Usage: consumer_check.sh PREFIX WORK_DIR [SYSROOT]: SYSROOT for a tree unpacked somewhere
# else than where it was made for (dpkg -x of the .deb, PREFIX then SYSROOT/usr), whose
# pkg-config file names the prefix it will have. Exit 0 when both build and run.
set -euo pipefail

prefix=$(cd "${1:?usage: consumer_check.sh PREFIX WORK_DIR}" && pwd)
work=${2:?usage: consumer_check.sh PREFIX WORK_DIR}
src=$(cd "$(dirname "$0")/../../examples/consumer" && pwd)
cxx=${CXX:-c++}
# Flags the libraries were built with that a program linking them needs too (a sanitizer's).
extra=${CONSUMER_FLAGS:-}

echo "-- find_package(aggr CONFIG) from $prefix"
cmake -S "$src" -B "$work/consumer-cmake" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Wpedantic -Werror $extra" >/dev/null
cmake --build "$work/consumer-cmake" >/dev/null
"$work/consumer-cmake/aggr_consumer"

echo "-- pkg-config aggr from $prefix"
pc=$(find "$prefix" -name aggr.pc -path '*/pkgconfig/*' | head -n 1)
[ -n "$pc" ] || { echo "no aggr.pc under $prefix"; exit 1; }
export PKG_CONFIG_PATH=$(dirname "$pc")
[ -n "${3:-}" ] && export PKG_CONFIG_SYSROOT_DIR=$3
flags=$(pkg-config --cflags --libs aggr)
echo "pkg-config aggr $(pkg-config --modversion aggr): $flags"
# shellcheck disable=SC2086 # the flags are words
"$cxx" -std=c++20 -Wall -Wextra -Wpedantic -Werror $extra "$src/main.cpp" $flags -o "$work/consumer-pc"
"$work/consumer-pc"

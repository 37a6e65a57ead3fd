#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# End to end: `cmake --install` of the build into a temporary prefix holds the command, the
# libraries, the headers, the CMake package, the pkg-config file, the man pages (which man reads
# without a warning) and the bash completion; and a consumer program builds against it with
# find_package and with pkg-config, and runs.
set -uo pipefail

build=${1:?usage: e2e_install.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)

[ -x "$build/tools/aggr" ] || { echo "skipped: the aggr command is not built"; exit 77; }
. "$here/support/runner.sh"
skip_under_runner "a consumer built with the host's compiler cannot link the target's libraries"
for tool in cmake pkg-config man; do
    command -v $tool >/dev/null || { echo "skipped: no $tool"; exit 77; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

cmake --install "$build" --prefix "$prefix" >"$work/install.log" ||
    { cat "$work/install.log"; exit 1; }

echo "== what is installed"
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
for f in bin/aggr \
    "$libdir"/libaggr_platform.a "$libdir"/libaggr_codec.a "$libdir"/libaggr_receive.a \
    include/aggr/codec.hpp include/aggr/receive.hpp include/aggr/platform.hpp \
    include/aggr/codec/codec.hpp include/aggr/codec/record.hpp include/aggr/platform/skbuff.hpp \
    include/aggr/receive/module.hpp include/aggr/receive/counters.hpp \
    "$libdir"/cmake/aggr/aggr-config.cmake "$libdir"/cmake/aggr/aggr-config-version.cmake \
    "$libdir"/cmake/aggr/aggr-targets.cmake "$libdir"/pkgconfig/aggr.pc \
    share/man/man1/aggr.1.gz share/man/man8/aggr-link.8.gz \
    share/bash-completion/completions/aggr share/doc/aggr/copyright \
    share/doc/aggr/changelog.Debian.gz share/doc/aggr-dev/copyright; do
    [ -e "$prefix/$f" ] || fail "not installed: $f"
done
# Only the public headers of the receive module: its internals stay in the tree.
[ -e "$prefix/include/aggr/receive/deliver.hpp" ] && fail "installed an internal header"
cmp -s "$here/../wireshark/aggr.lua" "$prefix/$libdir/wireshark/plugins/aggr.lua" ||
    fail "not installed: the Wireshark plugin"
"$prefix/bin/aggr" --version | grep -q "^aggr " || fail "the installed aggr gives no version"
unit=$prefix/lib/systemd/system/aggr-link@.service
grep -q "^ExecStart=$prefix/bin/aggr link " "$unit" ||
    fail "the systemd unit does not run the installed aggr: $(grep ExecStart "$unit")"
[ -e "$prefix/share/doc/aggr/examples/example.conf" ] || fail "not installed: example.conf"
grep -q "^prefix=$prefix\$" "$prefix/$libdir/pkgconfig/aggr.pc" ||
    fail "aggr.pc names another prefix: $(grep '^prefix' "$prefix/$libdir/pkgconfig/aggr.pc")"

echo "== the systemd unit: systemd-analyze verify, and its exposure at most 3.0"
if command -v systemd-analyze >/dev/null; then
    # verify runs man on the unit's Documentation= pages, and finds the ones installed here.
    out=$(MANPATH=$prefix/share/man systemd-analyze verify "$unit" 2>&1) || fail "verify: $out"
    [ -z "$out" ] || fail "verify: $out"
    # --threshold is ten times the exposure; above it, the command fails.
    out=$(systemd-analyze security --offline=true --threshold=30 "$unit" 2>&1) ||
        fail "the unit is too exposed: $(echo "$out" | tail -n 1)"
    echo "$out" | tail -n 1
else
    echo "skipped: no systemd-analyze"
fi

echo "== the man pages read without warnings"
for page in "$prefix"/share/man/man*/*; do
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l --warnings -E UTF-8 "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$page: $warnings"
done

echo "== a consumer builds against it and runs"
# A sanitized build installs sanitized libraries: the consumer links the same runtime.
grep -q '^AGGR_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" &&
    export CONSUMER_FLAGS="-fsanitize=address,undefined"
bash "$here/support/consumer_check.sh" "$prefix" "$work" || fail "the consumer program"

echo "== a consumer that adds the source tree with add_subdirectory"
# Only the libraries are built then: no tests, benchmarks or command, so GoogleTest and CLI11
# are no dependencies of the consumer's build.
mkdir -p "$work/sub"
cat >"$work/sub/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(aggr_sub_consumer LANGUAGES CXX)
add_subdirectory($here/.. aggr)
add_executable(aggr_consumer $here/../examples/consumer/main.cpp)
target_link_libraries(aggr_consumer PRIVATE aggr::receive)
foreach(t aggr aggr_tools test_roundtrip bench_compress receive_demo)
  if(TARGET \${t})
    message(FATAL_ERROR "add_subdirectory built \${t}")
  endif()
endforeach()
CMAKE
if cmake -S "$work/sub" -B "$work/sub/build" >"$work/sub.log" 2>&1 &&
    cmake --build "$work/sub/build" -j 4 >>"$work/sub.log" 2>&1; then
    "$work/sub/build/aggr_consumer" || fail "the add_subdirectory consumer"
    grep -q "GTest\|gtest" "$work/sub/build/CMakeCache.txt" && fail "add_subdirectory looked for GoogleTest"
else
    fail "add_subdirectory build: $(tail -n 20 "$work/sub.log")"
fi

echo "== a plain configure of the tree looks for what the libraries and the command need alone"
# GoogleTest, Google Benchmark and LZ4 only with AGGR_TESTS and AGGR_BENCH.
if cmake -S "$here/.." -B "$work/plain" >"$work/plain.log" 2>&1; then
    found=$(grep -E '^(GTest_DIR|benchmark_DIR|LZ4_[A-Z_]*|pkgcfg_lib_LZ4_[a-z0-9]*):' \
        "$work/plain/CMakeCache.txt")
    [ -z "$found" ] || fail "a plain configure looked for test or benchmark libraries: $found"
else
    fail "plain configure: $(tail -n 20 "$work/plain.log")"
fi
# Asked for, a missing one is named with the package that has it.
if cmake -S "$here/.." -B "$work/no-gtest" -DAGGR_TESTS=ON -DGTest_DIR=/nonexistent \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$work/no-gtest.log" 2>&1; then
    fail "AGGR_TESTS configured without GoogleTest"
else
    grep -q "AGGR_TESTS needs GoogleTest (Debian: libgtest-dev" "$work/no-gtest.log" ||
        fail "no line naming GoogleTest: $(tail -n 5 "$work/no-gtest.log")"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures failures"
    exit 1
fi
echo "all passed"

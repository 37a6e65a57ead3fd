#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Makes the .deb of a build (cpack -G DEB), unpacks it into a clean directory with dpkg -x and
# checks what it holds: the command, its man pages and completion, the libraries, headers,
# CMake package and pkg-config file; then builds the consumer program against the unpacked
# tree. Usage: deb_check.sh BUILD_DIR (configured with -DCMAKE_INSTALL_PREFIX=/usr).
set -euo pipefail

build=$(cd "${1:?usage: deb_check.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work/pkg" >"$work/cpack.log") || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/pkg/*.deb)
echo "-- $(basename "$deb")"
dpkg-deb --field "$deb" Package Version Architecture Depends
dpkg-deb --field "$deb" Depends | grep -q libpcap || { echo "Depends lacks libpcap"; exit 1; }

root=$work/root
dpkg -x "$deb" "$root"
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
missing=0
for f in usr/bin/aggr usr/share/man/man1/aggr.1 usr/share/man/man8/aggr-link.8 \
    usr/share/bash-completion/completions/aggr usr/share/doc/aggr/LICENSE \
    usr/"$libdir"/libaggr_platform.a usr/"$libdir"/libaggr_codec.a usr/"$libdir"/libaggr_receive.a \
    usr/include/aggr/codec.hpp usr/include/aggr/receive.hpp usr/include/aggr/platform.hpp \
    usr/"$libdir"/cmake/aggr/aggr-config.cmake usr/"$libdir"/pkgconfig/aggr.pc; do
    [ -e "$root/$f" ] || { echo "not in the package: $f"; missing=1; }
done
[ -e "$here/../../wireshark/aggr.lua" ] && { [ -e "$root/usr/$libdir/wireshark/plugins/aggr.lua" ] ||
    { echo "not in the package: the Wireshark plugin"; missing=1; }; }
grep -qx "prefix=/usr" "$root/usr/$libdir/pkgconfig/aggr.pc" || { echo "aggr.pc: prefix not /usr"; missing=1; }
[ "$missing" = 0 ] || exit 1
"$root/usr/bin/aggr" --version
bash "$here/consumer_check.sh" "$root/usr" "$work" "$root"
echo "the package holds what it should"

#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Makes the .deb of a build (cpack -G DEB), unpacks it into a clean directory with dpkg -x and
# checks what it holds: the command, its man pages and completion, the libraries, headers,
# CMake package and pkg-config file, and the Wireshark dissector in the folder Wireshark loads
# Lua plugins from; then builds the consumer program against the unpacked tree. Usage: deb_check.sh BUILD_DIR (configured with -DCMAKE_INSTALL_PREFIX=/usr).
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
plugin=usr/$libdir/wireshark/plugins/aggr.lua
[ -e "$root/$plugin" ] || { echo "not in the package: the Wireshark plugin"; missing=1; }
# Where this machine's Wireshark looks for system-wide Lua plugins, when it has one.
if command -v tshark >/dev/null; then
    lua_dir=$(tshark -G folders 2>/dev/null | sed -n 's/^Global Lua Plugins:[[:space:]]*//p')
    [ "$lua_dir" = "/$(dirname "$plugin")" ] ||
        { echo "the plugin is in /$(dirname "$plugin"); Wireshark looks in $lua_dir"; missing=1; }
fi
grep -qx "prefix=/usr" "$root/usr/$libdir/pkgconfig/aggr.pc" || { echo "aggr.pc: prefix not /usr"; missing=1; }
[ "$missing" = 0 ] || exit 1
"$root/usr/bin/aggr" --version
bash "$here/consumer_check.sh" "$root/usr" "$work" "$root"
echo "the package holds what it should"

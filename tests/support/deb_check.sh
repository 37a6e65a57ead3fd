#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Makes the .debs of a build (cpack -G DEB: aggr, the command; aggr-dev, the development
# files), runs lintian on them (no error or warning allowed), unpacks them into a clean
# directory with dpkg -x and checks what each holds: the command, its man pages, completion,
# unit and Wireshark dissector (in the folder Wireshark loads Lua plugins from) in aggr; the
# libraries, headers, CMake package and pkg-config file in aggr-dev; each with its copyright and
# changelog. Then the command's hardening (hardening-check), the unit's exposure
# (systemd-analyze security), and a consumer program built against the unpacked tree.
# Usage: deb_check.sh BUILD_DIR (configured with -DCMAKE_INSTALL_PREFIX=/usr).
set -euo pipefail

build=$(cd "${1:?usage: deb_check.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work/pkg" >"$work/cpack.log") || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/pkg/aggr_*.deb)
dev_deb=$(ls "$work"/pkg/aggr-dev_*.deb)
missing=0
for d in "$deb" "$dev_deb"; do
    echo "-- $(basename "$d")"
    dpkg-deb --field "$d" Package Version Architecture Section Depends
done
if dpkg-deb --field "$deb" Depends | grep -q libpcap; then
    echo "aggr depends on libpcap"
    missing=1
fi

if command -v lintian >/dev/null; then
    lintian --fail-on error,warning "$deb" "$dev_deb" || { echo "lintian: errors or warnings"; missing=1; }
else
    echo "skipped: lintian is not installed"
fi

root=$work/root
dev_root=$work/dev-root
dpkg -x "$deb" "$root"
dpkg -x "$dev_deb" "$dev_root"
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
check_holds() { # check_holds ROOT PACKAGE FILE...
    local in=$1 package=$2 f
    shift 2
    for f in "$@"; do
        [ -e "$in/$f" ] || { echo "not in $package: $f"; missing=1; }
    done
}
check_holds "$root" aggr usr/bin/aggr usr/share/man/man1/aggr.1.gz usr/share/man/man8/aggr-link.8.gz \
    usr/share/bash-completion/completions/aggr usr/lib/systemd/system/aggr-link@.service \
    usr/share/doc/aggr/copyright usr/share/doc/aggr/changelog.Debian.gz \
    usr/"$libdir"/wireshark/plugins/aggr.lua
check_holds "$dev_root" aggr-dev \
    usr/"$libdir"/libaggr_platform.a usr/"$libdir"/libaggr_codec.a usr/"$libdir"/libaggr_receive.a \
    usr/include/aggr/codec.hpp usr/include/aggr/receive.hpp usr/include/aggr/platform.hpp \
    usr/"$libdir"/cmake/aggr/aggr-config.cmake usr/"$libdir"/pkgconfig/aggr.pc \
    usr/share/doc/aggr-dev/copyright usr/share/doc/aggr-dev/changelog.Debian.gz
# Each file in one package only.
[ -z "$(ls "$root/usr/include" 2>/dev/null)" ] || { echo "aggr holds headers"; missing=1; }
[ ! -e "$dev_root/usr/bin" ] || { echo "aggr-dev holds programs"; missing=1; }
# Where this machine's Wireshark looks for system-wide Lua plugins, when it has one.
plugin=usr/$libdir/wireshark/plugins/aggr.lua
if command -v tshark >/dev/null; then
    lua_dir=$(tshark -G folders 2>/dev/null | sed -n 's/^Global Lua Plugins:[[:space:]]*//p')
    [ "$lua_dir" = "/$(dirname "$plugin")" ] ||
        { echo "the plugin is in /$(dirname "$plugin"); Wireshark looks in $lua_dir"; missing=1; }
fi
grep -qx "prefix=/usr" "$dev_root/usr/$libdir/pkgconfig/aggr.pc" || { echo "aggr.pc: prefix not /usr"; missing=1; }
unit=$root/usr/lib/systemd/system/aggr-link@.service
grep -q "^ExecStart=/usr/bin/aggr link " "$unit" ||
    { echo "the systemd unit does not run /usr/bin/aggr"; missing=1; }

# Debian's glibc start files carry no x86 CET marks, so no program here has them: that one
# check is left out.
if command -v hardening-check >/dev/null; then
    hardening-check --nocfprotection "$root/usr/bin/aggr" || { echo "aggr is not hardened"; missing=1; }
else
    echo "skipped: hardening-check is not installed (devscripts)"
fi
if command -v systemd-analyze >/dev/null; then
    systemd-analyze security --offline=true --threshold=30 "$unit" | tail -n 1 ||
        { echo "the unit is exposed above 3.0"; missing=1; }
else
    echo "skipped: systemd-analyze is not installed"
fi
[ "$missing" = 0 ] || exit 1
"$root/usr/bin/aggr" --version
cp -a "$dev_root/." "$root/"
bash "$here/consumer_check.sh" "$root/usr" "$work" "$root"
echo "the packages hold what they should"

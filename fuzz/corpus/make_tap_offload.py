#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
# Writes the starting corpus of fuzz_tap_offload (see its header for the input's form): tap
# reads for the segmenter, and frame sequences for the coalescer. Run from the repository root.
import os
import struct

OUT = "fuzz/corpus/fuzz_tap_offload"
ETH = bytes([2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1, 8, 0])
SRC, DST = bytes([192, 0, 2, 1]), bytes([198, 51, 100, 1])


def csum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return s


def ipv4(proto, body, ident=0x100, options=b""):
    ihl = 5 + len(options) // 4
    h = struct.pack("!BBHHHBBH4s4s", 0x40 | ihl, 0, 4 * ihl + len(body), ident, 0x4000, 64,
                    proto, 0, SRC, DST) + options
    h = h[:10] + struct.pack("!H", ~csum(h) & 0xFFFF) + h[12:]
    return h + body


def tcp(seq, payload, flags=0x10, options=b"", sport=40000):
    doff = 5 + len(options) // 4
    return struct.pack("!HHIIBBHHH", sport, 80, seq, 5000, doff << 4, flags, 8192, 0,
                       0) + options + payload


def pseudo(l4_len, proto):
    return csum(SRC + DST + struct.pack("!BBH", 0, proto, l4_len))


def vnet(flags, gso_type, hdr_len, gso_size, start, offset):
    return struct.pack("<BBHHHH", flags, gso_type, hdr_len, gso_size, start, offset)


def data(n, k=0):
    return bytes((i * 13 + k) & 0xFF for i in range(n))


def super_read(payload, mss, options=b"", ip_options=b"", flags=0x18):
    seg = tcp(1000, payload, flags, options)
    seg = seg[:16] + struct.pack("!H", pseudo(len(seg), 6)) + seg[18:]
    ihl = 20 + len(ip_options)
    return b"\0" + vnet(1, 1, 14 + ihl + 20 + len(options), mss, 14 + ihl, 16) + ETH + \
        ipv4(6, seg, options=ip_options)


def udp_read(payload):
    body = struct.pack("!HHHH", 5000, 53, 8 + len(payload), pseudo(8 + len(payload), 17)) + payload
    return b"\0" + vnet(1, 0, 0, 0, 34, 6) + ETH + ipv4(17, body)


SRC6 = bytes.fromhex("20010db8000000000000000000000001")
DST6 = bytes.fromhex("20010db8000000000000000000000002")


def udp6_read(payload):
    # An IPv6 datagram whose checksum the stack left to the device, as for IPv4 above.
    n = 8 + len(payload)
    sum6 = csum(SRC6 + DST6 + struct.pack("!IxxxB", n, 17))
    body = struct.pack("!HHHH", 5000, 53, n, sum6) + payload
    eth6 = ETH[:12] + b"\x86\xdd"
    ip6 = struct.pack("!IHBB", 0x60000000, n, 17, 64) + SRC6 + DST6
    return b"\0" + vnet(1, 0, 0, 0, 54, 6) + eth6 + ip6 + body


def tcp6(seq, payload, flags=0x10, options=b""):
    seg = tcp(seq, payload, flags, options)
    n = len(seg)
    return struct.pack("!IHBB", 0x60000000, n, 6, 64) + SRC6 + DST6 + seg


def tcp6_frame(seq, payload):
    ip6 = tcp6(seq, payload)
    s = csum(SRC6 + DST6 + struct.pack("!IxxxB", len(ip6) - 40, 6) + ip6[40:])
    return ETH[:12] + b"\x86\xdd" + ip6[:56] + struct.pack("!H", ~s & 0xFFFF) + ip6[58:]


def super6_read(payload, mss):
    ip6 = tcp6(1000, payload, 0x18, TS)
    n = len(ip6) - 40
    ph = csum(SRC6 + DST6 + struct.pack("!IxxxB", n, 6))
    ip6 = ip6[:56] + struct.pack("!H", ph) + ip6[58:]
    return b"\0" + vnet(1, 4, 14 + 40 + 32, mss, 54, 16) + ETH[:12] + b"\x86\xdd" + ip6


def frames(items):
    # Each frame after its word: the byte count, and bit 11 to end the batch before it.
    out = b"\1"
    for f, flush in items:
        out += struct.pack("!H", len(f) | (0x0800 if flush else 0)) + f
    return out


TS = bytes([1, 1, 8, 10, 0, 0, 0, 7, 0, 0, 0, 9])
seg = [ETH + ipv4(6, tcp(1000 + 100 * k, data(100, k), 0x10, TS), 0x100 + k) for k in range(4)]
other = [ETH + ipv4(6, tcp(7000 + 60 * k, data(60, k), 0x10, b"", 41000), 0x200 + k)
         for k in range(2)]
udp = ETH + ipv4(17, struct.pack("!HHHH", 5000, 53, 16, 0) + data(8))
seeds = {
    "super_timestamps": super_read(data(250), 100, TS),
    "super_ip_options": super_read(data(90), 40, b"", bytes([1, 1, 1, 0]), 0x99),
    "udp_unfinished": udp_read(data(21)),
    "udp6_unfinished": udp6_read(data(21)),
    "super6_timestamps": super6_read(data(250), 100),
    "run6": frames([(tcp6_frame(1000 + 100 * k, data(100, k)), 0) for k in range(4)]),
    "run_and_others": frames([(seg[0], 0), (other[0], 0), (seg[1], 0), (udp, 0), (other[1], 0),
                              (seg[2], 0), (seg[3], 0)]),
    "two_batches": frames([(seg[0], 0), (seg[1], 0), (seg[2], 1), (seg[3], 0)]),
}
os.makedirs(OUT, exist_ok=True)
for name, b in seeds.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(b)

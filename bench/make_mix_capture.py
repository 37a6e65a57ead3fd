#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Writes a pcap of small packets between many host pairs, as a branch-office link carries
them: TCP ACKs, SSH-like keystrokes and echoes, DNS queries and answers, and RTP voice.

Usage: make_mix_capture.py OUT [MEGABYTES]   (default 200)
Every packet has a correct IPv4 header checksum; the generator starts from a fixed value, so a run is repeatable.
"""
import random
import struct
import sys

out_path = sys.argv[1]
target = int(float(sys.argv[2]) * 1e6) if len(sys.argv) > 2 else 200_000_000
rng = random.Random(9001)


def ip_checksum(header):
    s = sum(struct.unpack("!10H", header))
    s = (s & 0xFFFF) + (s >> 16)
    s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


class Pair:
    """Two hosts behind their own MAC addresses, with an IP id counter each way."""

    def __init__(self, n):
        self.mac = [bytes([2, 0, 0, 1, n >> 8, n & 0xFF]), bytes([2, 0, 0, 2, n >> 8, n & 0xFF])]
        self.ip = [bytes([10, 1, n >> 8, n & 0xFF]), bytes([10, 2, n >> 8, n & 0xFF])]
        self.ids = [rng.randrange(65536), rng.randrange(65536)]
        self.seq = [rng.randrange(1 << 32), rng.randrange(1 << 32)]
        self.sport = 40000 + n
        self.rtp_seq = rng.randrange(65536)
        self.rtp_ts = rng.randrange(1 << 32)
        self.ssrc = rng.randrange(1 << 32)

    def frame(self, way, proto, l4):
        self.ids[way] = (self.ids[way] + 1) & 0xFFFF
        hdr = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(l4), self.ids[way], 0x4000, 64,
                          proto, 0, self.ip[way], self.ip[1 - way])
        hdr = hdr[:10] + struct.pack("!H", ip_checksum(hdr)) + hdr[12:]
        return self.mac[1 - way] + self.mac[way] + b"\x08\x00" + hdr + l4

    def tcp(self, way, payload, flags=0x18):
        sport, dport = (self.sport, 22) if way == 0 else (22, self.sport)
        seg = struct.pack("!HHIIBBHHH", sport, dport, self.seq[way], self.seq[1 - way], 0x50,
                          flags, 501, rng.randrange(65536), 0) + payload
        self.seq[way] = (self.seq[way] + len(payload)) & 0xFFFFFFFF
        return self.frame(way, 6, seg)

    def udp(self, way, sport, dport, payload):
        return self.frame(way, 17, struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload)

    def packets(self):
        kind = rng.random()
        if kind < 0.35:  # a keystroke, its echo and the ACK
            return [self.tcp(0, rng.randbytes(36)), self.tcp(1, rng.randbytes(36)),
                    self.tcp(0, b"", 0x10)]
        if kind < 0.55:  # a bulk transfer's ACKs
            return [self.tcp(1, b"", 0x10) for _ in range(3)]
        if kind < 0.75:  # DNS
            name = b"\x03www\x07example%d\x03com\x00" % rng.randrange(10)
            q = struct.pack("!HHHHHH", rng.randrange(65536), 0x0100, 1, 0, 0, 0) + name + b"\x00\x01\x00\x01"
            a = q[:2] + b"\x81\x80" + q[4:6] + b"\x00\x01" + q[8:] + b"\xc0\x0c\x00\x01\x00\x01" \
                + struct.pack("!IH4s", 300, 4, self.ip[1])
            return [self.udp(0, self.sport, 53, q), self.udp(1, 53, self.sport, a)]
        # RTP voice, 20 ms of G.711
        out = []
        for _ in range(2):
            self.rtp_seq = (self.rtp_seq + 1) & 0xFFFF
            self.rtp_ts = (self.rtp_ts + 160) & 0xFFFFFFFF
            rtp = struct.pack("!BBHII", 0x80, 0, self.rtp_seq, self.rtp_ts, self.ssrc)
            out.append(self.udp(0, 16384 + 2 * (self.sport % 1000), 16384, rtp + rng.randbytes(160)))
        return out


# Few enough pairs that a frame of one pair fills (about 16 packets) inside the window.
pairs = [Pair(n) for n in range(8)]
written = 24
ts_us = 1_700_000_000 * 1_000_000
with open(out_path, "wb") as f:
    f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, 1))
    chunk = []
    while written < target:
        for p in rng.choice(pairs).packets():
            ts_us += rng.randrange(1, 8)
            chunk.append(struct.pack("<IIII", ts_us // 1_000_000, ts_us % 1_000_000, len(p), len(p)))
            chunk.append(p)
            written += 16 + len(p)
        if len(chunk) > 20000:
            f.write(b"".join(chunk))
            chunk.clear()
    f.write(b"".join(chunk))

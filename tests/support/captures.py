#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Small captures for the end-to-end tests of `aggr`, and checks on what it writes.

  captures.py make DIR              writes the test captures into DIR
  captures.py roundtrip IN OUT MODE checks OUT = decompress(compress(IN)) for IN's records
  captures.py info FILE             prints precision, link type, record count, time order

Only the standard library: pcap and pcapng are written and read here by hand.
"""
import struct
import sys

LINK_ETHERNET, LINK_RAW, LINK_SLL, LINK_SLL2, LINK_IEEE802_11 = 1, 101, 113, 276, 105
MAGIC_MICRO, MAGIC_NANO = 0xA1B2C3D4, 0xA1B23C4D

HOST_A = bytes.fromhex("020000000001")
HOST_B = bytes.fromhex("020000000002")


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def ipv4(proto, src, dst, l4, ident=1, ttl=64):
    hdr = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(l4), ident, 0x4000, ttl, proto, 0,
                      bytes(src), bytes(dst))
    return hdr[:10] + struct.pack("!H", checksum(hdr)) + hdr[12:] + l4


def udp(src, dst, sport, dport, payload):
    length = 8 + len(payload)
    pseudo = bytes(src) + bytes(dst) + struct.pack("!BBH", 0, 17, length)
    seg = struct.pack("!HHHH", sport, dport, length, 0) + payload
    c = checksum(pseudo + seg) or 0xFFFF
    return ipv4(17, src, dst, seg[:6] + struct.pack("!H", c) + seg[8:])


def tcp(src, dst, sport, dport, seq, ack, flags, payload, ident):
    pseudo = bytes(src) + bytes(dst) + struct.pack("!BBH", 0, 6, 20 + len(payload))
    seg = struct.pack("!HHIIBBHHH", sport, dport, seq, ack, 0x50, flags, 8192, 0, 0) + payload
    c = checksum(pseudo + seg)
    return ipv4(6, src, dst, seg[:16] + struct.pack("!H", c) + seg[18:], ident)


A_IP, B_IP = [192, 0, 2, 1], [192, 0, 2, 2]


def conversation():
    """IPv4 packets both ways (a UDP exchange and a TCP flow), as (from_a, packet)."""
    out = []
    seq_a, seq_b = 1000, 5000
    for i in range(30):
        text = ("reading %03d: temperature 21.%d C\n" % (i, i % 10)).encode()
        out.append((True, udp(A_IP, B_IP, 40000, 5002, text)))
        payload = bytes((i * 7 + k) & 0xFF for k in range(100 + 13 * i))
        out.append((True, tcp(A_IP, B_IP, 40001, 5001, seq_a, seq_b, 0x18, payload, 100 + i)))
        seq_a += len(payload)
        out.append((False, tcp(B_IP, A_IP, 5001, 40001, seq_b, seq_a, 0x10, b"", 900 + i)))
    return out


def ethernet(dst, src, ethertype, body):
    return dst + src + struct.pack("!H", ethertype) + body


ARP = ethernet(b"\xff" * 6, HOST_A, 0x0806, bytes(28))
IPV6 = ethernet(HOST_B, HOST_A, 0x86DD, bytes(40))


def ethernet_records(step, per_second):
    """Ethernet records every `step` ticks: the conversation with an ARP and an IPv6 frame."""
    recs, t = [], 1_700_000_000 * per_second
    recs.append((t, ARP))
    for n, (from_a, p) in enumerate(conversation()):
        t += step
        dst, src = (HOST_B, HOST_A) if from_a else (HOST_A, HOST_B)
        recs.append((t, ethernet(dst, src, 0x0800, p)))
        if n == 40:
            recs.append((t, IPV6))
    return recs


def write_pcap(path, link, recs, nano=False):
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", MAGIC_NANO if nano else MAGIC_MICRO, 2, 4, 0, 0, 65535,
                            link))
        per = 10**9 if nano else 10**6
        for ts, data in recs:
            f.write(struct.pack("<IIII", ts // per, ts % per, len(data), len(data)) + data)


def write_pcapng(path, link, recs, tsresol=9):
    def block(kind, body):
        body += b"\0" * (-len(body) % 4)
        return struct.pack("<II", kind, 12 + len(body)) + body + struct.pack("<I", 12 + len(body))

    with open(path, "wb") as f:
        f.write(block(0x0A0D0D0A, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1)))
        opts = struct.pack("<HHB3x", 9, 1, tsresol) + struct.pack("<HH", 0, 0)
        f.write(block(1, struct.pack("<HHI", link, 0, 0) + opts))
        for ts, data in recs:
            f.write(block(6, struct.pack("<IIIII", 0, ts >> 32, ts & 0xFFFFFFFF, len(data),
                                         len(data)) + data))


def read_capture(path):
    """(precision, link, [(ts, caplen bytes)]) of a pcap file."""
    with open(path, "rb") as f:
        data = f.read()
    magic, = struct.unpack("<I", data[:4])
    assert magic in (MAGIC_MICRO, MAGIC_NANO), "not a little-endian pcap: %s" % path
    link, = struct.unpack("<I", data[20:24])
    recs, pos = [], 24
    per = 10**9 if magic == MAGIC_NANO else 10**6
    while pos + 16 <= len(data):
        sec, frac, caplen, _ = struct.unpack("<IIII", data[pos:pos + 16])
        recs.append((sec * per + frac, data[pos + 16:pos + 16 + caplen]))
        pos += 16 + caplen
    return ("nano" if magic == MAGIC_NANO else "micro"), link, recs


def make(d):
    eth_micro = ethernet_records(100, 10**6)  # 100 us apart: several packets per 1000 us window
    write_pcap(d + "/eth.pcap", LINK_ETHERNET, eth_micro)
    write_pcap(d + "/eth-nano.pcap", LINK_ETHERNET, ethernet_records(100_001, 10**9), nano=True)
    write_pcapng(d + "/eth-nano.pcapng", LINK_ETHERNET, ethernet_records(100_001, 10**9), tsresol=9)
    write_pcapng(d + "/eth-micro.pcapng", LINK_ETHERNET, eth_micro, tsresol=6)
    packets = [p for _, p in conversation()]
    t0 = 1_700_000_000 * 10**6
    write_pcap(d + "/raw.pcap", LINK_RAW, [(t0 + 50 * i, p) for i, p in enumerate(packets)])
    sll = struct.pack("!HHH8sH", 0, 1, 6, HOST_A + b"\0\0", 0x0800)
    write_pcap(d + "/sll.pcap", LINK_SLL, [(t0 + 50 * i, sll + p) for i, p in enumerate(packets)]
               + [(t0 + 9999, struct.pack("!HHH8sH", 0, 1, 6, HOST_A + b"\0\0", 0x86DD) + bytes(40))])
    sll2 = struct.pack("!HHIHBB8s", 0x0800, 0, 1, 1, 0, 6, HOST_A + b"\0\0")
    write_pcap(d + "/sll2.pcap", LINK_SLL2, [(t0 + 50 * i, sll2 + p) for i, p in enumerate(packets)])
    write_pcap(d + "/wifi.pcap", LINK_IEEE802_11, [(t0, bytes(30))])
    write_pcap(d + "/cut.pcap", LINK_ETHERNET, eth_micro)
    with open(d + "/cut.pcap", "r+b") as f:
        f.truncate(f.seek(0, 2) - 30)
    with open(d + "/text.pcap", "w") as f:
        f.write("this is not a capture\n")
    open(d + "/empty.pcap", "wb").close()


REBUILT_TCP = ((16, 18),)
REBUILT_UDP = ((6, 8),)


def masked(p):
    """The packet with the fields the format may rebuild blanked out."""
    p = bytearray(p)
    p[10:12] = b"\0\0"
    ihl = (p[0] & 0x0F) * 4
    if p[9] == 6 and len(p) >= ihl + 20:
        flags = p[ihl + 13]
        p[ihl + 16:ihl + 18] = b"\0\0"
        if not flags & 0x10:
            p[ihl + 8:ihl + 12] = bytes(4)
        if not flags & 0x20:
            p[ihl + 18:ihl + 20] = b"\0\0"
    elif p[9] == 17 and len(p) >= ihl + 8:
        p[ihl + 6:ihl + 8] = b"\0\0"
    return bytes(p)


def split(recs):
    """IPv4 unicast packets by address pair, in order, and every other record, in order."""
    pairs, others = {}, []
    for _, f in recs:
        if (len(f) >= 34 and f[12:14] == b"\x08\x00" and not f[0] & 1 and f[14] >> 4 == 4
                and 20 <= struct.unpack("!H", f[16:18])[0] <= min(1500, len(f) - 14)):
            total = struct.unpack("!H", f[16:18])[0]
            pairs.setdefault(f[:12], []).append(f[14:14 + total])
        else:
            others.append(f)
    return pairs, others


def roundtrip(orig, out, mode):
    _, _, a = read_capture(orig)
    _, _, b = read_capture(out)
    pa, oa = split(a)
    pb, ob = split(b)
    assert oa == ob, "other records differ: %d in, %d out" % (len(oa), len(ob))
    assert pa.keys() == pb.keys(), "address pairs differ"
    exact = differing = 0
    for k in pa:
        assert len(pa[k]) == len(pb[k]), "pair %s: %d packets in, %d out" % (
            k.hex(), len(pa[k]), len(pb[k]))
        for x, y in zip(pa[k], pb[k]):
            if x == y:
                exact += 1
            else:
                assert mode != "plain", "plain mode changed a packet"
                assert masked(x) == masked(y), "packet differs outside rebuilt fields"
                differing += 1
    print("round trip: %d packets identical, %d differing in rebuilt fields, %d other records"
          % (exact, differing, len(oa)))


def info(path):
    precision, link, recs = read_capture(path)
    ordered = all(recs[i][0] <= recs[i + 1][0] for i in range(len(recs) - 1))
    print(precision, link, len(recs), "ordered" if ordered else "unordered")


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "make":
        make(sys.argv[2])
    elif cmd == "roundtrip":
        roundtrip(sys.argv[2], sys.argv[3], sys.argv[4])
    elif cmd == "info":
        info(sys.argv[2])

#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Small captures for the end-to-end tests of `aggr`, and checks on what it writes.

  captures.py make DIR              writes the test captures into DIR
  captures.py roundtrip IN OUT      checks OUT = decompress(compress(IN)), as check does
  captures.py info FILE             prints precision, link type, record count, time order
  captures.py check MODE IN OUT ... checks each OUT = decompress(compress(IN)) for any capture
                                    IN (see below); prints "ok IN MODE" or "FAIL IN MODE: why"
  captures.py snap IN OUT N         copies a pcap with every record cut to N bytes
  captures.py same A B              checks that two pcap files hold the same records (time,
                                    lengths, bytes) whatever their byte order; prints the count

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


def pcap_byte_order(data, path):
    """The struct prefix of a pcap file's byte order ("<" or ">")."""
    for e in "<>":
        if len(data) >= 24 and struct.unpack(e + "I", data[:4])[0] in (MAGIC_MICRO, MAGIC_NANO):
            return e
    raise AssertionError("not a pcap file: %s" % path)


def read_capture(path):
    """(precision, link, [(ts, caplen bytes)]) of a pcap file."""
    with open(path, "rb") as f:
        data = f.read()
    # The writer writes its host's byte order, as libpcap does: a big-endian host's file
    # reads with its magic swapped.
    e = pcap_byte_order(data, path)
    magic, = struct.unpack(e + "I", data[:4])
    link, = struct.unpack(e + "I", data[20:24])
    recs, pos = [], 24
    per = 10**9 if magic == MAGIC_NANO else 10**6
    while pos + 16 <= len(data):
        sec, frac, caplen, _ = struct.unpack(e + "IIII", data[pos:pos + 16])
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


def info(path):
    precision, link, recs = read_capture(path)
    ordered = all(recs[i][0] <= recs[i + 1][0] for i in range(len(recs) - 1))
    print(precision, link, len(recs), "ordered" if ordered else "unordered")


# --- The round trip of any capture -------------------------------------------------------------
# Every input record comes back; IPv4 packets (Ethernet type 0x0800 after the tags) byte for
# byte, in their order within their address pair (addresses and tags), Ethernet padding after
# a packet not counted; every other record byte for byte, in order.

TPIDS = (0x8100, 0x88A8, 0x9100)
# What compress writes for links without addresses (its --dst/--src defaults).
UNADDRESSED = bytes.fromhex("020000000002") + bytes.fromhex("020000000001")


def ethertype_and_payload(frame):
    """(tags, ethertype, offset of the payload) of an Ethernet frame, up to two tags."""
    at, tags = 12, b""
    while len(frame) >= at + 6 and struct.unpack("!H", frame[at:at + 2])[0] in TPIDS and len(tags) < 8:
        tags += frame[at:at + 4]
        at += 4
    if len(frame) < at + 2:
        return tags, None, len(frame)
    return tags, struct.unpack("!H", frame[at:at + 2])[0], at + 2



def read_records(path):
    """[(link, data, orig_len)] of a pcap (either byte order) or pcapng file."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] == b"\x0a\x0d\x0d\x0a":
        return read_pcapng(data)
    e = pcap_byte_order(data, path)
    link = struct.unpack(e + "I", data[20:24])[0] & 0xFFFF
    recs, pos = [], 24
    while pos + 16 <= len(data):
        _, _, caplen, orig = struct.unpack(e + "IIII", data[pos:pos + 16])
        recs.append((link, data[pos + 16:pos + 16 + caplen], orig))
        pos += 16 + caplen
    return recs


def read_pcapng(data):
    recs, links, pos, e = [], [], 0, "<"
    while pos + 12 <= len(data):
        if data[pos:pos + 4] == b"\x0a\x0d\x0d\x0a":
            e = "<" if struct.unpack("<I", data[pos + 8:pos + 12])[0] == 0x1A2B3C4D else ">"
            links = []
        kind, length = struct.unpack(e + "II", data[pos:pos + 8])
        body = data[pos + 8:pos + length - 4]
        if kind == 1:
            links.append(struct.unpack(e + "H", body[:2])[0])
        elif kind == 6:
            iface, _, _, caplen, orig = struct.unpack(e + "IIIII", body[:20])
            recs.append((links[iface], body[20:20 + caplen], orig))
        pos += length
    return recs


def ethernet_form(link, data):
    """The record as an Ethernet frame, as compress writes a record it does not aggregate."""
    if link == LINK_ETHERNET:
        return data
    if link == LINK_RAW:
        etype = 0x86DD if data and data[0] >> 4 == 6 else 0x0800
        return UNADDRESSED + struct.pack("!H", etype) + data
    header = 16 if link == LINK_SLL else 20
    if len(data) < header:
        return UNADDRESSED + b"\0\0" + data
    etype = struct.unpack("!H", data[14:16] if link == LINK_SLL else data[0:2])[0]
    return UNADDRESSED + struct.pack("!H", etype) + data[header:]


def split_records(records):
    """IPv4 and IPv6 packets by (addresses, tags, version), each without what follows the
    length its header gives, and the other records, in order. A flow is one version, so the
    order that holds is the order per pair and version."""
    pairs, others = {}, []
    for link, data, _ in records:
        frame = ethernet_form(link, data)
        tags, etype, at = ethertype_and_payload(frame)
        packet = frame[at:]
        if etype == 0x0800:
            if len(packet) >= 4:
                total = struct.unpack("!H", packet[2:4])[0]
                if 20 <= total <= len(packet):
                    packet = packet[:total]
            version = b"4"
        elif etype == 0x86DD:
            if len(packet) >= 6:
                length = 40 + struct.unpack("!H", packet[4:6])[0]
                if length > 40 and length <= len(packet):
                    packet = packet[:length]
            version = b"6"
        else:
            others.append(frame)
            continue
        pairs.setdefault(frame[:12] + tags + version, []).append(packet)
    return pairs, others


def check_one(orig, out):
    a, b = read_records(orig), read_records(out)
    if len(a) != len(b):
        return "%d records in, %d out" % (len(a), len(b))
    pa, oa = split_records(a)
    pb, ob = split_records(b)
    if oa != ob:
        return "other records differ (%d in, %d out)" % (len(oa), len(ob))
    if pa.keys() != pb.keys():
        return "address pairs differ"
    for k in pa:
        if len(pa[k]) != len(pb[k]):
            return "pair %s: %d packets in, %d out" % (k.hex(), len(pa[k]), len(pb[k]))
        for i, (x, y) in enumerate(zip(pa[k], pb[k])):
            if x != y:
                where = next(j for j in range(min(len(x), len(y)) + 1) if j >= min(len(x), len(y)) or x[j] != y[j])
                return "pair %s: packet %d differs at byte %d (in order? lengths %d, %d)" % (
                    k.hex(), i, where, len(x), len(y))
    return None


def roundtrip(orig, out):
    why = check_one(orig, out)
    assert why is None, why
    pairs, others = split_records(read_records(orig))
    print("round trip: %d packets identical, %d other records"
          % (sum(len(p) for p in pairs.values()), len(others)))


def check(mode, files):
    bad = 0
    for orig, out in zip(files[0::2], files[1::2]):
        why = check_one(orig, out)
        name = orig.rsplit("/", 1)[-1]
        if why:
            bad += 1
            print("FAIL %s %s: %s" % (name, mode, why))
        else:
            print("ok %s %s" % (name, mode))
    return bad


def snap(orig, out, n):
    with open(orig, "rb") as f:
        data = f.read()
    e = pcap_byte_order(data, orig)
    res, pos = bytearray(data[:24]), 24
    while pos + 16 <= len(data):
        sec, frac, caplen, orig_len = struct.unpack(e + "IIII", data[pos:pos + 16])
        cap = min(caplen, n)
        res += struct.pack(e + "IIII", sec, frac, cap, orig_len) + data[pos + 16:pos + 16 + cap]
        pos += 16 + caplen
    with open(out, "wb") as f:
        f.write(res)


def same(a, b):
    """Whether pcap files a and b hold the same records; prints why not, or their count."""
    pa, la, ra = read_capture(a)
    pb, lb, rb = read_capture(b)
    if (pa, la) != (pb, lb):
        print("DIFFER %s %s: precision or link type %s/%s, %s/%s" % (a, b, pa, la, pb, lb))
        return False
    lens_a, lens_b = [r[2] for r in read_records(a)], [r[2] for r in read_records(b)]
    for i, (x, y) in enumerate(zip(zip(ra, lens_a), zip(rb, lens_b))):
        if x != y:
            print("DIFFER %s %s: record %d" % (a, b, i + 1))
            return False
    if len(ra) != len(rb):
        print("DIFFER %s %s: %d records, %d" % (a, b, len(ra), len(rb)))
        return False
    print("same %d" % len(ra))
    return True


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "make":
        make(sys.argv[2])
    elif cmd == "roundtrip":
        roundtrip(sys.argv[2], sys.argv[3])
    elif cmd == "info":
        info(sys.argv[2])
    elif cmd == "check":
        sys.exit(1 if check(sys.argv[2], sys.argv[3:]) else 0)
    elif cmd == "snap":
        snap(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    elif cmd == "same":
        sys.exit(0 if same(sys.argv[2], sys.argv[3]) else 1)

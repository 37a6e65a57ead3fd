# SPDX-License-Identifier: BSD-3-Clause
"""A corpus of odd captures for the end-to-end tests of `aggr` (scapy builds the packets).

  odd_captures.py make DIR    writes every case in every container into DIR and lists them in
                              DIR/cases, one "CASE FILE" a line; captures.py check tests them

A case is a short list of Ethernet frames around one oddity (damaged checksums, crafted
lengths, IP options, fragments, tags...), always with a valid conversation of the same pair
before and after it, so that the order within a pair is tested too. Each case is written in
every container: pcap (micro, nano, big-endian), pcapng (one interface, big-endian, several
interfaces of different link types), raw IP and Linux cooked v1 and v2.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from captures import (LINK_ETHERNET, LINK_RAW, LINK_SLL, LINK_SLL2, MAGIC_MICRO, MAGIC_NANO,  # noqa: E402
                      ethertype_and_payload)
from scapy.all import (ARP, Dot1AD, Dot1Q, Ether, ICMP, ICMPv6EchoRequest, ICMPv6ND_NS, IP,  # noqa: E402
                       IPOption, IPv6, IPv6ExtHdrDestOpt, IPv6ExtHdrFragment, IPv6ExtHdrHopByHop,
                       IPv6ExtHdrRouting, Jumbo, Raw, TCP, UDP, fragment, fragment6)

A_MAC, B_MAC = "02:00:00:00:00:01", "02:00:00:00:00:02"
A_IP, B_IP = "192.0.2.1", "192.0.2.2"
A_IP6, B_IP6 = "2001:db8::1", "2001:db8::2"


def eth(ip, src=A_MAC, dst=B_MAC):
    return Ether(src=src, dst=dst) / ip


def conversation(n, sport=40000, tag=b"", ident=1):
    """n valid packets each way between A and B: TCP data, TCP ACKs, UDP."""
    out = []
    for i in range(n):
        text = b"reading %03d %s" % (i, tag)
        out.append(eth(IP(src=A_IP, dst=B_IP, id=ident + i) /
                       TCP(sport=sport, dport=5001, seq=1000 + 100 * i, ack=7, flags="PA") /
                       Raw(text * 3)))
        out.append(eth(IP(src=B_IP, dst=A_IP, id=900 + i) /
                       TCP(sport=5001, dport=sport, seq=7, ack=1000 + 100 * (i + 1), flags="A"),
                       src=B_MAC, dst=A_MAC))
        out.append(eth(IP(src=A_IP, dst=B_IP, id=ident + 50 + i) /
                       UDP(sport=sport + 1, dport=5002) / Raw(text)))
    return out


def around(odd, n=3):
    """The odd frames with a valid conversation before, between and after them."""
    frames = conversation(n, ident=1)
    for k, f in enumerate(odd):
        frames.append(f)
        frames.extend(conversation(1, ident=200 + 10 * k))
    frames.extend(conversation(n, ident=400))
    return [(bytes(f), None) for f in frames]


def tcp_ab(flags="PA", payload=b"odd segment", **kw):
    return eth(IP(src=A_IP, dst=B_IP, id=77) / TCP(sport=40000, dport=5001, flags=flags, **kw) /
               Raw(payload))


def udp_ab(payload=b"odd datagram", **kw):
    return eth(IP(src=A_IP, dst=B_IP, id=78) / UDP(sport=40001, dport=5002, **kw) / Raw(payload))


def ip_options():
    frames = []
    for words in range(1, 11):  # IHL 6 to 15
        opts = [IPOption(b"\x94\x04\x00\x00")] + [IPOption(b"\x01") for _ in range(4 * words - 4)]
        frames.append(eth(IP(src=A_IP, dst=B_IP, options=opts) / TCP(flags="A")))
        frames.append(eth(IP(src=A_IP, dst=B_IP, options=opts) / UDP(dport=53) / Raw(b"q" * words)))
    return around(frames)


def bad_ip_checksum():
    return around([eth(IP(src=A_IP, dst=B_IP, chksum=0x1234) / TCP(flags="A")),
                   eth(IP(src=A_IP, dst=B_IP, chksum=0) / UDP() / Raw(b"x"))])


def tcp_checksum_ffff():
    """A segment whose checksum computes to 0x0000, with 0xFFFF in its field: the same sum, but
    a receiver that rebuilt the field would write 0x0000."""
    text = b"sums to zero"  # even length: the next two bytes are one word of the sum
    word = struct.pack("!H", Ether(bytes(tcp_ab(payload=text + b"\0\0")))[TCP].chksum)
    assert Ether(bytes(tcp_ab(payload=text + word)))[TCP].chksum == 0
    return tcp_ab(payload=text + word, chksum=0xFFFF)


def bad_tcp_checksum():
    return around([tcp_ab(chksum=0xBEEF), tcp_ab(flags="A", payload=b"", chksum=0),
                   tcp_checksum_ffff()])


def bad_udp_checksum():
    return around([udp_ab(chksum=0xBEEF)])


def udp_checksum_zero():
    return around([udp_ab(chksum=0), udp_ab(payload=b"", chksum=0)])


def udp_length_short():
    return around([udp_ab(len=12)])


def udp_length_long():
    return around([udp_ab(len=200)])


def ack_without_ack():
    return around([tcp_ab(flags="P", ack=0x11223344), tcp_ab(flags="S", ack=5)])


def urgent_without_urg():
    return around([tcp_ab(flags="PA", urgptr=0x55), tcp_ab(flags="A", urgptr=1, payload=b"")])


def fragments():
    big = IP(src=A_IP, dst=B_IP, id=4242) / UDP(sport=40001, dport=5002) / Raw(bytes(range(256)) * 8)
    frags = [eth(f) for f in fragment(big, fragsize=600)]
    tiny = eth(IP(src=A_IP, dst=B_IP, flags="MF", frag=0, proto=6) / Raw(b"\x00" * 8))
    return around(frags + [tiny])


def over_1500():
    gro = tcp_ab(payload=bytes(7000 - 40))
    just_over = tcp_ab(payload=bytes(1501 - 40))
    return around([gro, just_over, tcp_ab(payload=bytes(1500 - 40))])


def snap_cut():
    """Records captured shorter than the packet: (frame, caplen)."""
    frames = around([])
    cut = [(bytes(tcp_ab(payload=bytes(range(200)))), 64), (bytes(udp_ab(payload=b"z" * 300)), 42)]
    return frames[:4] + cut[:1] + frames[4:9] + cut[1:] + frames[9:]


def padding():
    ack = bytes(tcp_ab(flags="A", payload=b""))
    small_udp = bytes(udp_ab(payload=b"hi"))
    return around([]) + [(ack + bytes(6), None), (small_udp + b"\xaa" * 16, None),
                         (ack + b"\x01\x02\x03\x04\x05\x06", None)] + around([])


def vlan():
    frames = []
    for f in conversation(4):
        for vid in (10, 20):
            e = Ether(bytes(f))
            frames.append(Ether(src=e.src, dst=e.dst) / Dot1Q(vlan=vid) / e.payload)
    frames.append(Ether(src=A_MAC, dst=B_MAC) / Dot1Q(vlan=10) / IP(src=A_IP, dst=B_IP) /
                  TCP(flags="A") / Raw(bytes(2000)))  # too long: closes its VLAN's frame
    frames.extend(conversation(2))  # untagged, same addresses
    return [(bytes(f), None) for f in frames]


def qinq():
    frames = []
    for f in conversation(4):
        e = Ether(bytes(f))
        frames.append(Ether(src=e.src, dst=e.dst, type=0x88A8) / Dot1AD(vlan=100) / Dot1Q(vlan=5) /
                      e.payload)
        frames.append(Ether(src=e.src, dst=e.dst) / Dot1Q(vlan=5) / e.payload)
    return [(bytes(f), None) for f in frames]


def other_protocols():
    return around([
        Ether(src=A_MAC, dst="ff:ff:ff:ff:ff:ff") / ARP(psrc=A_IP, pdst=B_IP),
        Ether(src=A_MAC, dst=B_MAC) / IPv6() / UDP() / Raw(b"six"),
        Ether(src=A_MAC, dst="01:00:5e:00:00:fb") / IP(src=A_IP, dst="224.0.0.251") / UDP(dport=5353),
        Ether(src=A_MAC, dst="ff:ff:ff:ff:ff:ff") / IP(src=A_IP, dst="192.0.2.255") / UDP(dport=67),
        eth(IP(src=A_IP, dst=B_IP) / ICMP() / Raw(b"ping")),
        Ether(src=A_MAC, dst="01:80:c2:00:00:0e", type=0x88CC) / Raw(b"\x02\x07\x04" + bytes(30)),
        Ether(src=A_MAC, dst=B_MAC, type=0x0800) / Raw(b"\x45\x00"),  # IPv4 cut to 2 bytes
    ])


def ipv6_conversation(n, ident=1):
    """n IPv6 packets each way between A and B: TCP data, TCP ACKs, UDP, beside the IPv4 ones."""
    out = []
    for i in range(n):
        text = b"six %03d" % (ident + i)
        out.append(eth(IPv6(src=A_IP6, dst=B_IP6) /
                       TCP(sport=41000, dport=5001, seq=1000 + 100 * i, ack=7, flags="PA") /
                       Raw(text * 4)))
        out.append(eth(IPv6(src=B_IP6, dst=A_IP6) /
                       TCP(sport=5001, dport=41000, seq=7, ack=1000 + 100 * (i + 1), flags="A"),
                       src=B_MAC, dst=A_MAC))
        out.append(eth(IPv6(src=A_IP6, dst=B_IP6, fl=ident + i) / UDP(sport=41001, dport=5002) /
                       Raw(text)))
    return out


def ipv6():
    """IPv6 among IPv4: extension headers, fragments, a jumbogram (refused by every frame,
    passed through), neighbour discovery to a multicast address, padding and a cut packet."""
    big = (IPv6(src=A_IP6, dst=B_IP6) / IPv6ExtHdrFragment(id=77) / UDP(sport=41002, dport=5002) /
           Raw(bytes(range(256)) * 6))
    frags = [eth(f) for f in fragment6(big, 600)]
    jumbo = eth(IPv6(src=A_IP6, dst=B_IP6, plen=0) /
                IPv6ExtHdrHopByHop(options=[Jumbo(jumboplen=8 + 8 + 4)]) /
                UDP(sport=41003, dport=5002, len=12) / Raw(b"jumb"))
    odd = [
        eth(IPv6(src=A_IP6, dst=B_IP6) / IPv6ExtHdrHopByHop() / IPv6ExtHdrDestOpt() /
            IPv6ExtHdrRouting(addresses=[B_IP6]) / UDP(sport=41004, dport=5002) / Raw(b"ext")),
        *frags,
        jumbo,
        Ether(src=A_MAC, dst="33:33:ff:00:00:02") /
        IPv6(src="fe80::1", dst="ff02::1:ff00:2") / ICMPv6ND_NS(tgt="fe80::2"),
        eth(IPv6(src=A_IP6, dst=B_IP6) / ICMPv6EchoRequest(data=b"ping")),
        eth(IPv6(src=A_IP6, dst=B_IP6, nh=59)),  # no next header, payload length 0: a jumbogram
    ]
    frames = [(bytes(f), None) for f in ipv6_conversation(2)] + around(odd, 1)
    short = bytes(eth(IPv6(src=A_IP6, dst=B_IP6, nh=59) / Raw(b"x")))
    cut = bytes(eth(IPv6(src=A_IP6, dst=B_IP6) / UDP(sport=41005) / Raw(bytes(300))))
    frames += [(short + bytes(60 - len(short)), None), (cut, 80)]
    frames += [(bytes(f), None) for f in ipv6_conversation(2, ident=50)]
    return frames


def aggregate_types():
    """Frames of the aggregate types that hold no packet for the receive module: a switch's
    keepalive (a loopback frame, type 0x9000, to its own address) and a reply, 0x88B5 frames of
    another kind and with the reserved byte set. compress warns of them and passes them
    through; decompress writes them as they were."""
    loopback = Ether(src=A_MAC, dst=A_MAC, type=0x9000) / Raw(
        b"\x00\x00\x01\x00\x00\x00" + bytes(40))
    loopback_to_b = Ether(src=A_MAC, dst=B_MAC, type=0x9000) / Raw(b"\x00\x00\x01\x00\x07\x00" + bytes(40))
    six = bytes(IPv6(src=A_IP6, dst=B_IP6) / UDP() / Raw(b"not ours"))
    other_kind = Ether(src=A_MAC, dst=B_MAC, type=0x88B5) / Raw(b"\x07\x00" + six)
    reserved = Ether(src=A_MAC, dst=B_MAC, type=0x88B5) / Raw(b"\x01\x01" + six)
    return around([loopback, loopback_to_b, other_kind, reserved])


def many_pairs():
    frames = []
    for i in range(40):
        mac = "02:00:00:00:01:%02x" % i
        ip = "198.51.100.%d" % (i + 1)
        for k in range(3):
            frames.append(eth(IP(src=ip, dst=B_IP, id=k) / UDP(sport=1000 + i) / Raw(b"m%d" % k), src=mac))
    return [(bytes(f), None) for f in frames]


CASES = {
    "ip-options": ip_options,
    "bad-ip-checksum": bad_ip_checksum,
    "bad-tcp-checksum": bad_tcp_checksum,
    "bad-udp-checksum": bad_udp_checksum,
    "udp-checksum-zero": udp_checksum_zero,
    "udp-length-short": udp_length_short,
    "udp-length-long": udp_length_long,
    "ack-without-ack": ack_without_ack,
    "urgent-without-urg": urgent_without_urg,
    "fragments": fragments,
    "over-1500": over_1500,
    "snap-cut": snap_cut,
    "padding": padding,
    "vlan": vlan,
    "qinq": qinq,
    "other-protocols": other_protocols,
    "many-pairs": many_pairs,
    "ipv6": ipv6,
    "aggregate-types": aggregate_types,
}

# --- Containers ------------------------------------------------------------------------------


def as_link(frame, link):
    """The record of the frame on another link; None when that link cannot carry it."""
    if link == LINK_ETHERNET:
        return frame
    _, etype, at = ethertype_and_payload(frame)
    if etype is None:
        return None
    payload = frame[at:]
    if link == LINK_RAW:
        return payload if etype in (0x0800, 0x86DD) else None
    if link == LINK_SLL:
        return struct.pack("!HHH8sH", 0, 1, 6, frame[6:12] + b"\0\0", etype) + payload
    return struct.pack("!HHIHBB8s", etype, 0, 1, 1, 0, 6, frame[6:12] + b"\0\0") + payload


def timed(records, per_second, step):
    t = 1_700_000_000 * per_second
    out = []
    for frame, caplen in records:
        t += step
        out.append((t, frame, caplen))
    return out


def write_pcap(path, link, recs, nano=False, big=False):
    e = ">" if big else "<"
    with open(path, "wb") as f:
        f.write(struct.pack(e + "IHHiIII", MAGIC_NANO if nano else MAGIC_MICRO, 2, 4, 0, 0, 65535, link))
        per = 10**9 if nano else 10**6
        for ts, data, caplen in recs:
            cap = data[:caplen] if caplen else data
            f.write(struct.pack(e + "IIII", ts // per, ts % per, len(cap), len(data)) + cap)


def write_pcapng(path, interfaces, recs, big=False):
    """interfaces: [(link, tsresol)]; recs: [(interface, ts in its units, data, caplen)]."""
    e = ">" if big else "<"

    def block(kind, body):
        body += b"\0" * (-len(body) % 4)
        return struct.pack(e + "II", kind, 12 + len(body)) + body + struct.pack(e + "I", 12 + len(body))

    with open(path, "wb") as f:
        f.write(block(0x0A0D0D0A, struct.pack(e + "IHHq", 0x1A2B3C4D, 1, 0, -1)))
        for link, tsresol in interfaces:
            opts = struct.pack(e + "HHB3x", 9, 1, tsresol) + struct.pack(e + "HH", 0, 0)
            f.write(block(1, struct.pack(e + "HHI", link, 0, 0) + opts))
        for iface, ts, data, caplen in recs:
            cap = data[:caplen] if caplen else data
            f.write(block(6, struct.pack(e + "IIIII", iface, ts >> 32, ts & 0xFFFFFFFF, len(cap),
                                         len(data)) + cap))


def write_case(d, name, records):
    """Writes one case in every container; returns the file names."""
    files = []
    micro = timed(records, 10**6, 100)
    nano = timed(records, 10**9, 100_001)

    def add(fname, writer, *args, **kw):
        writer(d + "/" + fname, *args, **kw)
        files.append(fname)

    add(name + ".pcap", write_pcap, LINK_ETHERNET, micro)
    add(name + "-nano.pcap", write_pcap, LINK_ETHERNET, nano, nano=True)
    add(name + "-be.pcap", write_pcap, LINK_ETHERNET, micro, big=True)
    add(name + "-be.pcapng", write_pcapng, [(LINK_ETHERNET, 6)],
        [(0, t, f, c) for t, f, c in micro], big=True)
    for link, suffix in ((LINK_RAW, "raw"), (LINK_SLL, "sll"), (LINK_SLL2, "sll2")):
        recs = [(t, as_link(f, link), c and c - 14 + (16 if link == LINK_SLL else 20 if link == LINK_SLL2 else 0))
                for t, f, c in micro if as_link(f, link) is not None]
        add(name + "-" + suffix + ".pcap", write_pcap, link, recs)
    # Several interfaces: Ethernet (microseconds), cooked v2 and raw IP (nanoseconds), in turn.
    multi = []
    links = ((0, LINK_ETHERNET), (1, LINK_SLL2), (2, LINK_RAW))
    for k, (t, f, c) in enumerate(micro):
        iface, link = links[k % 3]
        data = as_link(f, link)
        if data is None:
            iface, link, data = 0, LINK_ETHERNET, f
        shift = len(data) - len(f)
        ts = t if iface == 0 else t * 1000
        multi.append((iface, ts, data, c and c + shift))
    add(name + "-multi.pcapng", write_pcapng, [(LINK_ETHERNET, 6), (LINK_SLL2, 9), (LINK_RAW, 9)], multi)
    return files


def make(d):
    lines = []
    for name, build in CASES.items():
        lines += ["%s %s" % (name, f) for f in write_case(d, name, build())]
    with open(d + "/cases", "w") as f:
        f.write("\n".join(lines) + "\n")
    eth_frame = bytes(conversation(1)[0])
    # Refused up front: an interface of a link type the tools do not read (802.11).
    write_pcapng(d + "/wifi-interface.pcapng", [(LINK_ETHERNET, 6), (105, 6)],
                 [(0, 1_700_000_000_000_000, eth_frame, None), (1, 1_700_000_000_000_001, bytes(24), None)])
    # A timestamp pcap cannot hold (2^32 s and later).
    write_pcapng(d + "/late.pcapng", [(LINK_ETHERNET, 6)],
                 [(0, 1_700_000_000_000_000, eth_frame, None), (0, 2**32 * 10**6, eth_frame, None)])


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "make":
        make(sys.argv[2])

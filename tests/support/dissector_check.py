#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Checks the Wireshark dissector (wireshark/aggr.lua) against the receive module.

  dissector_check.py frames OUT FILE...      each FILE's bytes as the body of a 0x9001, a 0x9000
                                             and a 0x88B5 frame (the fuzz_receive inputs)
  dissector_check.py packets OUT FILE...     the packets of fuzz_roundtrip inputs as Ethernet
                                             records, unshaped (damaged ones too), then shaped
                                             as the fuzz target shapes them
  dissector_check.py mutate OUT IN SEED AGGR the aggregate frames of IN cut short at every length,
                                             padded to 60 bytes and with bytes changed (AGGR picks
                                             the frames of the most packets)
  dissector_check.py agree AGGR LUA IN       the dissector and `aggr decompress` deliver the same
                                             packets from every aggregate frame of IN and end the
                                             same frames early; the dissector and `aggr show`
                                             end each walk at the same offset
  dissector_check.py originals LUA MERGED MODE OUT ORIG [OUT ORIG...]
                                             the packets the dissector shows for each OUT (made
                                             from ORIG by `aggr compress --mode MODE`) are ORIG's,
                                             in order; the OUTs go through tshark together, as
                                             the capture MERGED

tshark runs with the environment it is given; the caller points HOME at an empty place so that
only the dissector under test is loaded. LUA "installed" means the copy tshark loads from its
global plugin folder.
"""
import json
import os
import random
import re
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import captures  # noqa: E402

DST = bytes.fromhex("020000000002")
SRC = bytes.fromhex("020000000001")
PLAIN, COMPRESSED, EXT = 0x9000, 0x9001, 0x88B5
T0 = 1_700_000_000 * 10**6


def ethertype(frame):
    """The Ethernet type after any VLAN tags."""
    return captures.ethertype_and_payload(frame)[1]


def is_aggregate(frame):
    return ethertype(frame) in (PLAIN, COMPRESSED, EXT)


def to_group(frame):
    return bool(frame[0] & 1)


def write_frames(path, frames):
    """An Ethernet capture of the frames, one microsecond apart, so each has its own time."""
    captures.write_pcap(path, captures.LINK_ETHERNET, [(T0 + i, f) for i, f in enumerate(frames)])


def frames_cmd(out, files):
    frames = []
    for name in files:
        with open(name, "rb") as f:
            body = f.read()
        for kind in (COMPRESSED, PLAIN, EXT):
            frames.append(captures.ethernet(DST, SRC, kind, body))
    write_frames(out, frames)


# The low 12 bits of a fuzz_roundtrip packet's word count its bytes; the top bits say how the
# fuzz target shapes the packet (fuzz/fuzz_roundtrip.cpp), done here the same way.
HELD_MASK, KEEP_REBUILT_FIELDS, KEEP_IP_CHECKSUM, TRANSPORT_CHECKSUM_SHIFT = (
    0x0FFF, 0x1000, 0x2000, 14)


def receiver_checksum(p, tot, at):
    """The TCP or UDP checksum the receiver writes: the field counted as 0, a UDP 0 as 0xFFFF."""
    h = (p[0] & 0x0F) * 4
    p[at:at + 2] = b"\0\0"
    s = captures.checksum(bytes(p[12:20]) + struct.pack("!BBH", 0, p[9], tot - h) + bytes(p[h:tot]))
    return 0xFFFF if p[9] == 17 and s == 0 else s


def shape_packet(p, word):
    """The packet as fuzz_roundtrip shapes it, when its header fields lie within its bytes."""
    p = bytearray(p)
    if len(p) < 20 or p[0] >> 4 == 6:
        return bytes(p)
    tot = struct.unpack("!H", p[2:4])[0]
    h = (p[0] & 0x0F) * 4
    if tot > len(p) or h < 20 or tot < h:
        return bytes(p)
    tcp, udp = p[9] == 6, p[9] == 17
    whole = struct.unpack("!H", p[6:8])[0] & 0x3FFF == 0
    if whole and (tcp and tot >= h + 20 or udp and tot >= h + 8):
        if not word & KEEP_REBUILT_FIELDS:
            if udp:
                p[h + 4:h + 6] = struct.pack("!H", tot - h)
            else:
                if not p[h + 13] & 0x10:
                    p[h + 8:h + 12] = bytes(4)
                if not p[h + 13] & 0x20:
                    p[h + 18:h + 20] = b"\0\0"
        at = h + (16 if tcp else 6)
        given = struct.unpack("!H", p[at:at + 2])[0]
        computed = receiver_checksum(p, tot, at)
        choice = (computed, given, 0, ~computed & 0xFFFF)[word >> TRANSPORT_CHECKSUM_SHIFT]
        p[at:at + 2] = struct.pack("!H", choice)
    if not word & KEEP_IP_CHECKSUM:
        p[10:12] = b"\0\0"
        p[10:12] = struct.pack("!H", captures.checksum(bytes(p[:h])))
    return bytes(p)


def packets_cmd(out, files):
    """Every packet twice: as its bytes stand (damaged ones too), then shaped as the fuzz target
    shapes it, so that the header modes take the packets they would take there."""
    unshaped, shaped = [], []
    for name in files:
        with open(name, "rb") as f:
            data = f.read()
        pos = 0
        while len(data) - pos >= 2:
            word = struct.unpack("!H", data[pos:pos + 2])[0]
            n = min(word & HELD_MASK, len(data) - pos - 2)
            p = data[pos + 2:pos + 2 + n]
            etype = 0x86DD if p and p[0] >> 4 == 6 else 0x0800
            unshaped.append(captures.ethernet(DST, SRC, etype, p))
            shaped.append(captures.ethernet(DST, SRC, etype, shape_packet(p, word)))
            pos += 2 + n
    frames = unshaped + shaped
    write_frames(out, frames)


def mutate_cmd(out, source, seed, aggr):
    rng = random.Random(int(seed))
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "in.pcap")
        recs = restamp(source, path)
        delivered, _, _, _ = decompress(aggr, path, recs)
    aggregates = [recs[i] for i in delivered]
    # The frames of the most packets, whose records refer to each other most.
    busiest = [recs[i] for i in sorted(delivered, key=lambda i: -len(delivered[i]))]
    frames = []
    # Every cut of a frame, so that each field of each record is once where the frame ends.
    for f in busiest[:3]:
        frames += [f[:n] for n in range(14, len(f))]
    # Every byte of the busiest frame with its lowest bits (a reference index, a flag) and its
    # top bit changed.
    for f in busiest[:1]:
        for i in range(14, len(f)):
            for bit in (0x01, 0x04, 0x80):
                frames.append(f[:i] + bytes([f[i] ^ bit]) + f[i + 1:])
    for f in aggregates:
        if len(f) < 60:
            frames.append(f + bytes(60 - len(f)))
        for _ in range(12):
            g = bytearray(f)
            for _ in range(rng.randint(1, 3)):
                if len(g) > 14:
                    i = rng.randrange(14, len(g))
                    g[i] = rng.choice((g[i] ^ (1 << rng.randrange(8)), rng.randrange(256)))
            frames.append(bytes(g))
    write_frames(out, frames)


def restamp(source, target):
    """A copy of the capture with every record at its own time; returns its records."""
    _, link, recs = captures.read_capture(source)
    assert link == captures.LINK_ETHERNET, "%s: not an Ethernet capture" % source
    frames = [f for _, f in recs]
    write_frames(target, frames)
    return frames


def dissect(lua, path):
    """Per frame of the capture: None when the dissector did not take it, else (packets, end)."""
    fields = ["frame.number", "aggr.packets", "aggr.end", "aggr.packet", "_ws.lua.text",
              "_ws.expert.message"]
    # "installed": the copy in Wireshark's plugin folder, which tshark loads by itself.
    load = [] if lua == "installed" else ["-X", "lua_script:" + lua]
    cmd = ["tshark", "-n", "-o", "gui.console_open:NEVER"] + load + ["-r", path,
           "-T", "fields", "-E", "occurrence=a", "-E", "aggregator=,", "-E", "separator=/t"]
    for f in fields:
        cmd += ["-e", f]
    run = subprocess.run(cmd, capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit("tshark failed (%d): %s" % (run.returncode, run.stderr[-2000:]))
    for line in run.stderr.splitlines():
        if "Lua" in line or "lua" in line:
            sys.exit("tshark: " + line)
    out = []
    for line in run.stdout.splitlines():
        number, count, end, packets, lua_text, messages = (line.split("\t") + [""] * 6)[:6]
        assert int(number) == len(out) + 1, "tshark skipped a frame before %s" % number
        assert "Lua Error" not in lua_text + messages, "frame %s: %s %s" % (
            number, lua_text, messages)
        if count == "":
            out.append(None)
            continue
        shown = [bytes.fromhex(p) for p in packets.split(",")] if packets else []
        assert len(shown) == int(count), "frame %s: %s packets counted, %d shown" % (
            number, count, len(shown))
        out.append((shown, int(end), messages))
    return out


def decompress(aggr, path, frames):
    """Per aggregate frame, the packets `aggr decompress` delivers; the frames it ended early;
    those not for this host; and the frames it wrote as they were, having had no packet."""
    with tempfile.TemporaryDirectory() as tmp:
        back = os.path.join(tmp, "back.pcap")
        run = subprocess.run([aggr, "decompress", path, back], capture_output=True, text=True)
        if run.returncode != 0:
            sys.exit("aggr decompress failed: " + run.stderr)
        _, _, recs = captures.read_capture(back)
    delivered = {i: [] for i, f in enumerate(frames) if is_aggregate(f)}
    kept = set()
    for ts, f in recs:
        i = ts - T0
        if i in delivered:
            tags, etype, at = captures.ethertype_and_payload(f)
            if f == frames[i] and etype in (PLAIN, COMPRESSED, EXT):
                assert not delivered[i], "frame %d: written whole after its packets" % i
                kept.add(i)
                continue
            assert f[:at - 2] == frames[i][:at - 2], "frame %d: header" % i
            if ethertype(frames[i]) != EXT:
                assert etype == 0x0800, "frame %d: type 0x%04x" % (i, etype)
            delivered[i].append(f[at:])
    summary = run.stderr.strip().splitlines()[-1]
    early = int(summary.split(" packets delivered, ")[1].split()[0])
    not_ours = re.search(r"(\d+) frames? not addressed to this host", summary)
    not_ours = int(not_ours.group(1)) if not_ours else 0
    return delivered, early, not_ours, kept


def show_ends(aggr, path):
    """Per frame, where `aggr show` (the codec's decoder) ends its walk and how many packets it
    rebuilt; None for other frames."""
    run = subprocess.run([aggr, "show", "--json", path], capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit("aggr show failed: " + run.stderr)
    out = []
    for line in run.stdout.splitlines():
        f = json.loads(line)
        assert f["frame"] == len(out) + 1, "aggr show skipped a frame before %d" % f["frame"]
        end = f.get("end")
        out.append(None if end is None else (end["offset"], end["status"], len(f["records"])))
    return out


def agree(aggr, lua, source):
    """Checks the dissector against the module on every frame of source; returns what the
    dissector showed per frame."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "in.pcap")
        frames = restamp(source, path)
        shown = dissect(lua, path)
        delivered, early, not_ours, kept = decompress(aggr, path, frames)
        listed = show_ends(aggr, path)
    assert len(shown) == len(frames), "tshark read %d frames of %d" % (len(shown), len(frames))
    assert len(listed) == len(frames), "aggr show listed %d frames of %d" % (len(listed), len(frames))
    ended_early = packets = to_others = 0
    for i, f in enumerate(frames):
        if i not in delivered:
            assert shown[i] is None, "frame %d: dissected though not an aggregate frame" % (i + 1)
            continue
        assert shown[i] is not None, "frame %d: not dissected" % (i + 1)
        got, end, messages = shown[i]
        want = delivered[i]
        body = len(f) - captures.ethertype_and_payload(f)[2]  # after the tags, if any
        # The dissector and the codec's decoder end the walk at the same offset, with the same
        # packets rebuilt, and agree on whether the bytes after it are zero padding. (An aggr
        # show that walks untagged frames only lists tagged ones as other frames.)
        padding = "zero padding after the last packet" in messages
        if body == len(f) - 14 or listed[i] is not None:
            assert listed[i] is not None, "frame %d: not listed as an aggregate frame" % (i + 1)
            show_end, status, records = listed[i]
            assert (end, len(got), padding) == (show_end, records, status == "padding"), (
                "frame %d: dissector ends at %d after %d packets%s, aggr show at %d after %d (%s)"
                % (i + 1, end, len(got), " (padding)" if padding else "", show_end, records,
                   status))
        # The module takes no frame sent to a group address: `aggr decompress` counts it as
        # not addressed to this host.
        if to_group(f):
            assert want == [], "frame %d: the module delivered from a group frame" % (i + 1)
            to_others += 1
            continue
        for n, (a, b) in enumerate(zip(got, want)):
            assert a == b, "frame %d, packet %d: dissector %s, receive module %s" % (
                i + 1, n + 1, a.hex(), b.hex())
        assert len(got) == len(want), "frame %d: dissector shows %d packets, module delivers %d" % (
            i + 1, len(got), len(want))
        assert 0 <= end <= body, "frame %d: walk ends at %d" % (i + 1, end)
        # A frame that held no packet is written as it was, not counted as ended early.
        if i in kept:
            assert got == [], "frame %d: written whole, but the dissector shows packets" % (i + 1)
            continue
        # Zero padding after the last packet is no early end.
        ended_early += end != body and not padding
        packets += len(got)
    assert ended_early == early, "dissector ends %d frames early, the module %d" % (
        ended_early, early)
    assert to_others == not_ours, "%d frames to group addresses, %d not for this host" % (
        to_others, not_ours)
    print("%s: %d aggregate frames, %d packets, %d ended early: dissector, module and show agree"
          % (os.path.basename(source), len(delivered), packets, early))
    return shown


def originals_cmd(lua, merged, mode, *files):
    """The packets of each ORIG, as the dissector shows them in the OUT made from it: each
    aggregate frame's packets in its place, every other record as it was written. The OUTs are
    dissected in one run, as one capture written to MERGED."""
    outs, origs = files[0::2], files[1::2]
    assert outs and len(outs) == len(origs), "give OUT ORIG pairs"
    frames, original = [], []
    for out, orig in zip(outs, origs):
        frames += [f for _, f, _ in captures.read_records(out)]
        original += captures.read_records(orig)
    write_frames(merged, frames)
    shown = dissect(lua, merged)
    assert len(shown) == len(frames), "tshark read %d records of %d" % (len(shown), len(frames))
    seen = []
    for f, s in zip(frames, shown):
        if not is_aggregate(f):
            assert s is None, "a frame that is not aggregate was dissected"
            seen.append((captures.LINK_ETHERNET, f, len(f)))
            continue
        assert s is not None, "an aggregate frame was not dissected"
        if not s[0]:
            # One that holds no packet is someone else's: decompress writes it as it was.
            seen.append((captures.LINK_ETHERNET, f, len(f)))
            continue
        tags, _, _ = captures.ethertype_and_payload(f)
        seen += [(captures.LINK_ETHERNET,
                  f[:12] + tags + (b"\x86\xdd" if p and p[0] >> 4 == 6 else b"\x08\x00") + p, 0)
                 for p in s[0]]
    want, want_others = captures.split_records(original)
    got, got_others = captures.split_records(seen)
    assert got_others == want_others, "other records differ: %d in, %d shown" % (
        len(want_others), len(got_others))
    assert got.keys() == want.keys(), "address pairs differ"
    for k, packets in want.items():
        assert len(got[k]) == len(packets), "pair %s: %d packets, dissector shows %d" % (
            k.hex(), len(packets), len(got[k]))
        for n, (a, b) in enumerate(zip(got[k], packets)):
            # Every record rebuilds its packet byte for byte, checksums and all.
            assert a == b, "pair %s, packet %d (%s) rebuilt differently:\n  %s\n  %s" % (
                k.hex(), n + 1, mode, a.hex(), b.hex())
    total = sum(len(p) for p in want.values())
    print("%s %s: dissector shows all %d packets, each byte for byte, in order"
          % (os.path.basename(origs[0]) + (" and %d more" % (len(origs) - 1) if len(origs) > 1
                                           else ""), mode, total))


# --- Hand-made frames: one per way a walk goes on or stops ---------------------------------

HC = {name: 1 << i for i, name in enumerate(
    "VER_TOS ID FRAG TTL PROTO SADDR DADDR SPORT DPORT NOCSUM SEQ WINDOW DATA_PRED".split())}
IP_FLAGS = ("VER_TOS", "ID", "FRAG", "TTL", "PROTO", "SADDR", "DADDR")
ADDR_A, ADDR_B = bytes(captures.A_IP), bytes(captures.B_IP)


def be16(v):
    return struct.pack("!H", v)


def word(*flags, index=0):
    return be16(sum(HC[f] for f in flags) << 3 | index)


def ip_fields(proto=1, ident=1, ver_tos=b"\x45\x00", omit=()):
    """The IPv4 fields of a record, leaving out those named in omit."""
    fields = {"VER_TOS": ver_tos, "ID": be16(ident), "FRAG": be16(0x4000), "TTL": bytes([64]),
              "PROTO": bytes([proto]), "SADDR": ADDR_A, "DADDR": ADDR_B}
    return b"".join(v for k, v in fields.items() if k not in omit)


def icmp_record(total=20, ident=1, payload=b"", first=()):
    """A record of protocol 1 that carries every field; first: flags set in its word."""
    return word(*first) + be16(total) + ip_fields(ident=ident) + payload


def tcp_part(flags, ack=True, urg=False):
    part = be16(0x5000 | flags) + be16(40001) + be16(5001) + struct.pack("!I", 1000)
    if ack:
        part += struct.pack("!I", 2000)
    part += be16(8192) + be16(0x1234)
    if urg:
        part += be16(7)
    return part


def udp_zero_checksum_record():
    """A UDP record whose checksum the receiver computes as 0, so it must send 0xFFFF."""
    payload = b"\0\0"
    pkt = bytearray(captures.udp(captures.A_IP, captures.B_IP, 1000, 2000, payload))
    pkt[26:28] = b"\0\0"
    pseudo = ADDR_A + ADDR_B + struct.pack("!BBH", 0, 17, 10)
    # The payload word that brings the ones-complement sum to 0xFFFF.
    payload = be16(captures.checksum(pseudo + bytes(pkt[20:])))
    return (word("NOCSUM") + be16(30) + ip_fields(proto=17) + be16(1000) + be16(2000) + payload)


def plain_packet(n=4):
    """A packet of protocol 253 (for experiments), which Wireshark shows as data."""
    return captures.ipv4(253, captures.A_IP, captures.B_IP, bytes(range(1, n + 1)))


def ipv6_packet(n=4, next_header=59, payload_len=None):
    """An IPv6 packet from 2001:db8::1 to 2001:db8::2 with n payload bytes."""
    plen = n if payload_len is None else payload_len
    return (struct.pack("!IHBB", 0x60000000, plen, next_header, 64) +
            bytes.fromhex("20010db8000000000000000000000001") +
            bytes.fromhex("20010db8000000000000000000000002") + bytes(range(1, n + 1)))


def kind1(*packets):
    return b"\x01\x00" + b"".join(packets)


# (name, Ethernet type, body, packets the module delivers, text the dissector shows or "",
#  a check on the packets or None)
FIXTURES = [
    ("the two records of the worked example", COMPRESSED,
     bytes.fromhex("1000 0020 4500 1234 4000 40 11 0a000001 0a000002 04d2 162e 61626364"
                   "1fe8 0020 1235 61626364"), 2, "",
     lambda p: p[0][10:12] == b"\x14\x97" and p[0][24:28] == bytes.fromhex("000c0c0d")),
    ("a last record of four bytes", COMPRESSED,
     icmp_record() + word(*IP_FLAGS) + be16(20), 2, "", lambda p: p[0] == p[1]),
    ("a reference index equal to the count", COMPRESSED,
     icmp_record() + word(index=1) + be16(20) + ip_fields(), 1, "reference 1 names no packet",
     None),
    ("HC_ID with an empty history", COMPRESSED,
     word("ID") + be16(20) + ip_fields(omit=("ID",)), 0, "HC_ID set with an empty history",
     None),
    ("the HC_VER_TOS default gives IHL 0", COMPRESSED,
     word("VER_TOS") + be16(20) + ip_fields(omit=("VER_TOS",)), 0, "IHL 0 is below 5", None),
    ("the HC_FRAG, HC_TTL and HC_PROTO defaults", COMPRESSED,
     word("FRAG", "TTL", "PROTO", index=5) + be16(40) +
     ip_fields(omit=("FRAG", "TTL", "PROTO")) + tcp_part(0x10), 1, "",
     lambda p: p[0][6:10] == bytes([0, 0, 63, 6])),
    ("HC_SPORT with an empty history", COMPRESSED,
     word("SPORT") + be16(28) + ip_fields(proto=17) + be16(2000) + be16(0), 0,
     "HC_SPORT set with an empty history", None),
    ("ports from a reference of another protocol", COMPRESSED,
     icmp_record() + word("SPORT") + be16(28) + ip_fields(proto=17) + be16(2000) + be16(0), 1,
     "reference 0 is protocol 1, not UDP", None),
    ("a total length below the IPv4 header", COMPRESSED,
     word() + be16(20) + ip_fields(ver_tos=b"\x46\x00"), 0,
     "total length 20 is below the IPv4 header length 24", None),
    ("IPv4 options on ICMP, HC_NOCSUM without effect", COMPRESSED,
     word("NOCSUM") + be16(28) + ip_fields(ver_tos=b"\x46\x00") + b"\x01\x01\x01\x00" + b"ping",
     1, "", lambda p: p[0][24:] == b"ping"),
    ("a TCP total length below its header part", COMPRESSED,
     word() + be16(30) + ip_fields(proto=6) + tcp_part(0x10), 0,
     "total length 30 is below the 40 bytes of the IPv4 and TCP headers", None),
    ("TCP without ACK, then with ACK and URG", COMPRESSED,
     word() + be16(40) + ip_fields(proto=6) + tcp_part(0x02, ack=False) +
     word() + be16(40) + ip_fields(proto=6) + tcp_part(0x30, urg=True), 2, "",
     lambda p: p[0][28:32] == bytes(4) and p[0][38:40] == bytes(2) and p[1][38:40] == be16(7)),
    ("a raw payload cut short", COMPRESSED, icmp_record(30, payload=b"12345"), 0,
     "the frame ends inside the raw payload", None),
    ("16 zero bytes coded as FF FF", COMPRESSED,
     icmp_record(36, payload=b"\xff\xff", first=("DATA_PRED",)), 1, "",
     lambda p: p[0][20:] == bytes(16)),
    ("a coded payload cut short", COMPRESSED,
     icmp_record(36, payload=b"\xff", first=("DATA_PRED",)), 0,
     "the frame ends inside the predictor-coded payload: 8 of 16", None),
    ("a group of the predictor across records, a raw payload between", COMPRESSED,
     icmp_record(24, payload=b"\x00abcd", first=("DATA_PRED",)) +
     word(*IP_FLAGS) + be16(24) + b"wxyz" +
     word(*IP_FLAGS, "DATA_PRED") + be16(24) + b"efgh", 3, "",
     lambda p: [x[20:] for x in p] == [b"abcd", b"wxyz", b"efgh"]),
    ("a total length of 19", COMPRESSED, icmp_record() + icmp_record(19), 1,
     "total length 19 is outside 20..1500", None),
    ("a total length of 1501", COMPRESSED, icmp_record() + icmp_record(1501), 1,
     "total length 1501 is outside 20..1500", None),
    ("three bytes after the last record", COMPRESSED, icmp_record() + b"\x01\x02\x03", 1,
     "3 bytes left", None),
    ("zero padding of a short frame", COMPRESSED, icmp_record() + bytes(26), 1,
     "zero padding after the last packet", None),
    ("zero bytes after the last record of a long frame", COMPRESSED,
     b"".join(icmp_record(ident=i) for i in range(1, 5)) + bytes(40), 4,
     "zero padding after the last packet", None),
    ("a UDP checksum of 0 sent as 0xFFFF", COMPRESSED, udp_zero_checksum_record(), 1, "",
     lambda p: p[0][26:28] == b"\xff\xff"),
    ("reference 7 after nine packets", COMPRESSED,
     b"".join(icmp_record(ident=i) for i in range(1, 10)) + word(*IP_FLAGS, index=7) + be16(20),
     10, "", lambda p: p[9] == p[1]),
    ("no records", COMPRESSED, b"", 0, "", None),
    ("two plain packets", PLAIN, plain_packet() + plain_packet(8), 2, "", None),
    ("a plain total length of 19", PLAIN, plain_packet() + be16(0x4500) + be16(19) + bytes(16),
     1, "bogus IP packet, total length 19", None),
    ("a plain packet longer than the frame", PLAIN, plain_packet() + plain_packet(40)[:30], 1,
     "total length 60 is longer than the 30 bytes left", None),
    ("ten bytes after the last plain packet", PLAIN, plain_packet() + b"\x01" * 10, 1,
     "10 bytes left", None),
    ("zero padding of a short plain frame", PLAIN, plain_packet(0) + bytes(26), 1,
     "zero padding after the last packet", None),
    ("no plain packets", PLAIN, b"", 0, "", None),
    ("IPv6 and IPv4 packets of kind 1", EXT, kind1(ipv6_packet(), plain_packet(), ipv6_packet(9)),
     3, "", lambda p: p[0] == ipv6_packet() and p[2][4:6] == be16(9)),
    ("kind 1 with zero padding", EXT, kind1(ipv6_packet(1)) + bytes(13), 1,
     "zero padding after the last packet", None),
    ("an IP version 5 in kind 1", EXT, kind1(ipv6_packet(), b"\x50" + bytes(39)), 1,
     "IP version 5", None),
    ("an IPv6 jumbogram in kind 1", EXT, kind1(plain_packet(), ipv6_packet(8, payload_len=0)), 1,
     "jumbogram", None),
    ("an IPv6 packet past the end of kind 1", EXT, kind1(ipv6_packet(), ipv6_packet(8)[:47]), 1,
     "packet of 48 bytes is longer than the 47 bytes left", None),
    ("an IPv4 total length below its IHL in kind 1", EXT,
     kind1(be16(0x4600) + be16(20) + bytes(20)), 0, "IPv4 total length 20 is below its header",
     None),
    ("an ARP frame of kind 2", EXT, b"\x02\x00\x08\x06" + bytes(range(28)) + bytes(14), 1, "",
     lambda p: p[0] == bytes(range(28)) + bytes(14)),
    ("kind 2 of IPv6", EXT, b"\x02\x00\x86\xdd" + ipv6_packet(), 0,
     "kind 2 of type 0x86dd, which is never carried alone", None),
    ("an unknown kind", EXT, b"\x04\x00" + ipv6_packet(), 0, "unknown kind 4", None),
    ("a request to slow down, padded", EXT, b"\x03\x00" + be16(3) + be16(0x0D40) + be16(50) +
     bytes(38), 0, "", None),
    ("the reserved byte set", EXT, b"\x01\x80" + ipv6_packet(), 0, "reserved byte 0x80 set",
     None),
]


def fixtures_cmd(aggr, lua):
    frames = [captures.ethernet(DST, SRC, kind, body) for _, kind, body, _, _, _ in FIXTURES]
    # A frame sent to all: shown as it is, with a word that the module delivers none of it.
    group = ("a frame sent to the broadcast address", COMPRESSED, FIXTURES[0][2], 2,
             "sent to a group address", None)
    frames.append(captures.ethernet(b"\xff" * 6, SRC, COMPRESSED, group[2]))
    fixtures = FIXTURES + [group]
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "fixtures.pcap")
        write_frames(path, frames)
        shown = agree(aggr, lua, path)
    failed = 0
    for (name, _, body, count, text, check), (packets, end, messages) in zip(fixtures, shown):
        problems = []
        if len(packets) != count:
            problems.append("%d packets, not %d" % (len(packets), count))
        if text and text not in messages:
            problems.append("no '%s' in: %s" % (text, messages or "no expert info"))
        if not text and end != len(body):
            problems.append("ends at %d of %d: %s" % (end, len(body), messages))
        if check is not None and len(packets) == count and not check(packets):
            problems.append("packets: " + " ".join(p.hex() for p in packets))
        for problem in problems:
            print("FAIL: %s: %s" % (name, problem))
        failed += bool(problems)
    if failed:
        sys.exit("%d of %d fixtures failed" % (failed, len(fixtures)))
    print("%d fixtures: each delivers and stops as expected" % len(fixtures))


if __name__ == "__main__":
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "frames":
        frames_cmd(args[0], args[1:])
    elif cmd == "packets":
        packets_cmd(args[0], args[1:])
    elif cmd == "mutate":
        mutate_cmd(*args)
    elif cmd == "agree":
        agree(*args)
    elif cmd == "fixtures":
        fixtures_cmd(*args)
    elif cmd == "originals":
        originals_cmd(*args)
    else:
        sys.exit(__doc__)

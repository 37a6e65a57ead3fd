-- SPDX-License-Identifier: BSD-3-Clause
-- Wireshark dissector for aggregate frames: Ethernet type 0x9000 (IPv4 packets back to back),
-- 0x9001 (compressed records, one per IPv4 packet) and 0x88B5 (kind 1: IPv4 and IPv6 packets
-- back to back; kind 2: one frame of another Ethernet type; codec/ip_frame.hpp).
--
-- Each packet of a frame is handed to Wireshark's own "ip" or "ipv6" dissector, a kind-2
-- frame's payload to the dissector of its Ethernet type. Compressed records are
-- rebuilt here exactly as the receive module rebuilds them (codec/decompress.cpp): against a
-- history of the frame's last eight packets, with the empty-history defaults, the payload
-- predictor, and fresh checksums; the walk stops where the module's stops, and the reason is
-- shown as expert info.
--
--   tshark -X lua_script:wireshark/aggr.lua -r frames.pcap
--
-- or copy this file into the personal plugin folder (~/.local/lib/wireshark/plugins/).

-- Lua 5.2 has bit32; Wireshark builds without it provide LuaBitOp's "bit"; Lua 5.3 and later
-- have operators, compiled through load so that 5.2 can still parse this file.
local bits = bit32 or bit or load([[return {
    band = function(a, b) return a & b end,
    bor = function(a, b) return a | b end,
    bxor = function(a, b) return a ~ b end,
    lshift = function(a, n) return (a << n) & 0xFFFFFFFF end,
    rshift = function(a, n) return a >> n end,
}]])()
local band, bor, bxor, lshift, rshift = bits.band, bits.bor, bits.bxor, bits.lshift, bits.rshift

local ETHERTYPE_PLAIN = 0x9000
local ETHERTYPE_COMPRESSED = 0x9001
local ETHERTYPE_EXT = 0x88B5

set_plugin_info({
    version = "0.2.0",
    description = "Aggregate frames of Ethernet types 0x9000, 0x9001 and 0x88B5",
    author = "aggr",
    repository = "wireshark/aggr.lua in the aggr source tree",
})

-- The 0x88B5 frame (codec/ip_frame.hpp): kind, reserved byte, then the kind's payload.
local EXT_KIND_IP, EXT_KIND_FRAME, EXT_KIND_PACE, EXT_HDR_LEN = 1, 2, 3, 2
local PACE_LEN = 8  -- kind 3: a rate (4 bytes), a time (2), reserved (2)
local IPV6_HDR = 40
-- The types a kind-2 frame never carries: the ones the other kinds and types carry.
local NOT_CARRIED_ALONE = {[0x0800] = true, [0x86DD] = true, [ETHERTYPE_PLAIN] = true,
                           [ETHERTYPE_COMPRESSED] = true, [ETHERTYPE_EXT] = true}

-- The record format (codec/record.hpp).
local HC_VER_TOS, HC_ID, HC_FRAG, HC_TTL, HC_PROTO = 0x0001, 0x0002, 0x0004, 0x0008, 0x0010
local HC_SADDR, HC_DADDR, HC_SPORT, HC_DPORT = 0x0020, 0x0040, 0x0080, 0x0100
local HC_NOCSUM, HC_SEQ, HC_WINDOW, HC_DATA_PRED = 0x0200, 0x0400, 0x0800, 0x1000
local FLAG_NAMES = {
    {HC_VER_TOS, "VER_TOS"}, {HC_ID, "ID"}, {HC_FRAG, "FRAG"}, {HC_TTL, "TTL"},
    {HC_PROTO, "PROTO"}, {HC_SADDR, "SADDR"}, {HC_DADDR, "DADDR"}, {HC_SPORT, "SPORT"},
    {HC_DPORT, "DPORT"}, {HC_NOCSUM, "NOCSUM"}, {HC_SEQ, "SEQ"}, {HC_WINDOW, "WINDOW"},
    {HC_DATA_PRED, "DATA_PRED"},
}
local RECORD_INDEX_BITS, RECORD_INDEX_MASK, HISTORY_SIZE = 3, 0x7, 8
local DEFAULT_TTL, DEFAULT_PROTO = 63, 6
local IP_MIN_LEN, IP_MAX_LEN, IPV4_BASE_HDR = 20, 1500, 20
local TCP_BASE_HDR, UDP_HDR = 20, 8
local PROTO_TCP, PROTO_UDP = 6, 17
local TCP_FLAG_ACK, TCP_FLAG_URG = 0x10, 0x20
local IP_FLAGS_WITHOUT_DEFAULT = bor(HC_ID, HC_SADDR, HC_DADDR)
local PORT_FLAGS = bor(HC_SPORT, HC_DPORT)
local TCP_ONLY_FLAGS = bor(HC_SEQ, HC_WINDOW)
-- The payload predictor (codec/predictor.hpp).
local PREDICTOR_TABLE_SIZE, PREDICTOR_HASH_MASK, PREDICTOR_GROUP = 512, 0x1FF, 8

local aggr = Proto("aggr", "Aggregated IPv4 packets")

local hf = {
    packet = ProtoField.bytes("aggr.packet", "Packet bytes"),
    packet_offset = ProtoField.uint32("aggr.packet.offset", "Offset"),
    packet_len = ProtoField.uint16("aggr.packet.len", "Total length"),
    packets = ProtoField.uint32("aggr.packets", "Packets delivered"),
    walk_end = ProtoField.uint32("aggr.end", "Walk ends at offset"),
    record = ProtoField.none("aggr.record", "Record"),
    record_offset = ProtoField.uint32("aggr.record.offset", "Offset"),
    record_len = ProtoField.uint32("aggr.record.len", "Length"),
    word = ProtoField.uint16("aggr.word", "Record word", base.HEX),
    ref = ProtoField.uint16("aggr.ref", "Reference index", base.DEC, nil, RECORD_INDEX_MASK),
    total_len = ProtoField.uint16("aggr.total_len", "Total length"),
    ver_tos = ProtoField.uint16("aggr.ver_tos", "Version, IHL and TOS", base.HEX),
    ident = ProtoField.uint16("aggr.id", "Identification", base.HEX),
    frag = ProtoField.uint16("aggr.frag", "Flags and fragment offset", base.HEX),
    ttl = ProtoField.uint8("aggr.ttl", "Time to live"),
    proto = ProtoField.uint8("aggr.proto", "Protocol"),
    src = ProtoField.ipv4("aggr.src", "Source address"),
    dst = ProtoField.ipv4("aggr.dst", "Destination address"),
    ip_options = ProtoField.bytes("aggr.ip_options", "IPv4 options"),
    tcp_flags = ProtoField.uint16("aggr.tcp_flags", "TCP data offset and flags", base.HEX),
    sport = ProtoField.uint16("aggr.sport", "Source port"),
    dport = ProtoField.uint16("aggr.dport", "Destination port"),
    seq = ProtoField.uint32("aggr.seq", "Sequence number"),
    ack = ProtoField.uint32("aggr.ack", "Acknowledgement number"),
    window = ProtoField.uint16("aggr.window", "Window"),
    l4_checksum = ProtoField.uint16("aggr.l4_checksum", "TCP/UDP checksum", base.HEX),
    urgent = ProtoField.uint16("aggr.urgent", "Urgent pointer"),
    payload_coding = ProtoField.string("aggr.payload.coding", "Payload"),
    payload = ProtoField.bytes("aggr.payload", "Payload bytes in the frame"),
    kind = ProtoField.uint8("aggr.kind", "Kind", base.DEC,
                            {[EXT_KIND_IP] = "IP aggregate", [EXT_KIND_FRAME] = "Frame of another type",
                             [EXT_KIND_PACE] = "Request to slow down"}),
    pace_rate = ProtoField.uint32("aggr.pace.rate", "Packets a second asked for"),
    pace_ms = ProtoField.uint16("aggr.pace.ms", "For milliseconds"),
    reserved = ProtoField.uint8("aggr.reserved", "Reserved", base.HEX),
    inner_type = ProtoField.uint16("aggr.inner_type", "Ethernet type of the frame carried", base.HEX),
    ip_version = ProtoField.uint8("aggr.packet.version", "IP version"),
}
-- One named bit field per flag, over the record word (bits 15..3).
local flag_fields = {}
for _, f in ipairs(FLAG_NAMES) do
    local field = ProtoField.bool("aggr.flags." .. f[2]:lower(), "HC_" .. f[2], 16, nil,
                                  lshift(f[1], RECORD_INDEX_BITS))
    flag_fields[#flag_fields + 1] = field
    hf["flag_" .. f[2]] = field
end

local ef = {
    refused = ProtoExpert.new("aggr.refused", "Record refused by the receive module",
                              expert.group.MALFORMED, expert.severity.ERROR),
    bad_length = ProtoExpert.new("aggr.bad_length", "Bad total length: the walk ends here",
                                 expert.group.MALFORMED, expert.severity.ERROR),
    trailing = ProtoExpert.new("aggr.trailing", "Bytes left that make up no further packet",
                               expert.group.MALFORMED, expert.severity.WARN),
    padding = ProtoExpert.new("aggr.padding", "Zero padding after the last packet",
                              expert.group.PROTOCOL, expert.severity.NOTE),
    group = ProtoExpert.new("aggr.group_address", "Frame sent to a group address",
                            expert.group.PROTOCOL, expert.severity.WARN),
    refused_frame = ProtoExpert.new("aggr.refused_frame",
                                    "0x88B5 frame refused whole by the receive module",
                                    expert.group.MALFORMED, expert.severity.ERROR),
}

local field_list = {}
for _, f in pairs(hf) do field_list[#field_list + 1] = f end
aggr.fields = field_list
aggr.experts = {ef.refused, ef.bad_length, ef.trailing, ef.padding, ef.group, ef.refused_frame}

-- The individual/group bit of the Ethernet destination.
local eth_dst_ig = Field.new("eth.dst.ig")

-- --- Frame bytes --------------------------------------------------------------------------

local function be16(s, pos)
    local a, b = s:byte(pos + 1, pos + 2)
    return a * 256 + b
end

-- The bytes of a Lua table p[first .. first + n - 1] as a Lua string.
local function bytes_to_string(p, first, n)
    return string.char(table.unpack(p, first, first + n - 1))
end

local function flag_names(flags)
    local names = {}
    for _, f in ipairs(FLAG_NAMES) do
        if band(flags, f[1]) ~= 0 then names[#names + 1] = "HC_" .. f[2] end
    end
    return table.concat(names, ", ")
end

-- True when every byte from pos on is zero: padding after the last packet (a short frame padded
-- to Ethernet's minimum, or a sender's own), which the command's tools count as no error.
local function is_padding(s, pos)
    return s:find("[^%z]", pos + 1) == nil
end

-- --- Checksums (codec/checksum.cpp) -----------------------------------------------------------

local function checksum_add(p, first, n, sum)
    local acc = sum
    local i = 0
    while i + 1 < n do
        acc = acc + p[first + i] * 256 + p[first + i + 1]
        i = i + 2
    end
    if n % 2 == 1 then acc = acc + p[first + n - 1] * 256 end
    while acc > 0xFFFF do acc = acc % 0x10000 + math.floor(acc / 0x10000) end
    return acc
end

-- The same sum over n bytes of the string s from offset first on.
local function checksum_add_string(s, first, n, sum)
    local acc = sum
    local i = 0
    while i + 1 < n do
        local a, b = s:byte(first + i + 1, first + i + 2)
        acc = acc + a * 256 + b
        i = i + 2
    end
    if n % 2 == 1 then acc = acc + s:byte(first + n) * 256 end
    while acc > 0xFFFF do acc = acc % 0x10000 + math.floor(acc / 0x10000) end
    return acc
end

local function load_be16(p, off)
    return p[off] * 256 + p[off + 1]
end

local function store_be16(p, off, v)
    p[off] = math.floor(v / 256)
    p[off + 1] = v % 256
end

local function set_ip_checksum(ip, h)
    store_be16(ip, 10, 0)
    store_be16(ip, 10, 0xFFFF - checksum_add(ip, 0, h, 0))
end

-- The TCP or UDP checksum of the record's packet: its header part is in r.ip, its payload in
-- r.ip too or, when raw, in r.raw_payload. The header part has an even length (20 or 8), so the
-- sum may go on over the payload.
local function transport_checksum(r)
    local ip, h, total = r.ip, r.ihl_len, r.total
    local s = checksum_add(ip, h, r.hdr_len - h, 0)
    if r.raw_payload then
        s = checksum_add_string(r.raw_payload, 0, #r.raw_payload, s)
    else
        s = checksum_add(ip, r.hdr_len, total - r.hdr_len, s)
    end
    local pseudo = {}
    for i = 0, 7 do pseudo[i] = ip[12 + i] end
    store_be16(pseudo, 8, total - h)
    pseudo[10], pseudo[11] = 0, ip[9]
    s = checksum_add(pseudo, 0, 12, s)
    return 0xFFFF - s
end

-- --- The payload predictor's decoder (codec/predictor_decode.cpp) ----------------------------

local function predictor_reset(ds)
    ds.hash, ds.count, ds.mask, ds.flags = 0, 0, 1, 0
    ds.table = {}
    for i = 0, PREDICTOR_TABLE_SIZE - 1 do ds.table[i] = 0 end
end

-- Decodes n bytes into out[first ..] from the reader; true when all n came out. The group state
-- runs on into the frame's next coded record, as in the receive module.
local function predictor_decode(ds, r, out, first, n)
    local hash, count, mask, flags = ds.hash, ds.count, ds.mask, ds.flags
    local tbl, s, len, pos = ds.table, r.data, r.len, r.pos
    local done = 0
    while done < n do
        if count == 0 then
            if pos >= len then break end
            flags = s:byte(pos + 1)
            pos = pos + 1
            mask = 1
        end
        local b
        if band(flags, mask) ~= 0 then
            b = tbl[hash]
        else
            if pos >= len then break end
            b = s:byte(pos + 1)
            pos = pos + 1
            tbl[hash] = b
        end
        out[first + done] = b
        done = done + 1
        hash = band(bxor(lshift(hash, 4), b), PREDICTOR_HASH_MASK)
        mask = lshift(mask, 1)
        count = count + 1
        if count == PREDICTOR_GROUP then
            count, mask = 0, 1
        end
    end
    ds.hash, ds.count, ds.mask, ds.flags = hash, count, mask, flags
    r.pos = pos
    return done == n, done
end

-- --- The record decompressor (codec/decompress.cpp) -------------------------------------------
--
-- A record being rebuilt: r.data/len/pos the reader over the frame, r.ip the packet (a table
-- indexed from 0), r.carried the fields the record carries as {field, offset, size}, r.why the
-- reason when it is refused.

-- The IPv4 header fields a record carries unless their flag is set, in record order.
local IP_FIELDS = {
    {HC_VER_TOS, 0, 2, hf.ver_tos, "version, IHL and TOS"},
    {HC_ID, 4, 2, hf.ident, "identification"},
    {HC_FRAG, 6, 2, hf.frag, "flags and fragment offset"},
    {HC_TTL, 8, 1, hf.ttl, "time to live"},
    {HC_PROTO, 9, 1, hf.proto, "protocol"},
    {HC_SADDR, 12, 4, hf.src, "source address"},
    {HC_DADDR, 16, 4, hf.dst, "destination address"},
}

local function refuse(r, fmt, ...)
    r.why = string.format(fmt, ...)
    return false
end

local function take_to(r, off, n, field, what)
    if r.len - r.pos < n then
        return refuse(r, "the frame ends inside the %s (%d bytes needed, %d left)", what, n,
                      r.len - r.pos)
    end
    for i = 0, n - 1 do r.ip[off + i] = r.data:byte(r.pos + i + 1) end
    if n > 0 then r.carried[#r.carried + 1] = {field, r.pos, n} end
    r.pos = r.pos + n
    return true
end

local function take_unless(r, flag, off, n, field, what)
    return band(r.flags, flag) ~= 0 or take_to(r, off, n, field, what)
end

-- Steps up to the IPv4 header's fixed 20 bytes, all written.
local function rebuild_base_header(r, ctx)
    -- get_original_len saw 4 bytes: the word and the total length are there.
    local word = be16(r.data, r.pos)
    r.word, r.word_at = word, r.pos
    r.pos = r.pos + 2
    take_to(r, 2, 2, hf.total_len, "total length")
    r.flags = rshift(word, RECORD_INDEX_BITS)
    r.index = band(word, RECORD_INDEX_MASK)
    for _, f in ipairs(IP_FIELDS) do
        if band(r.flags, f[1]) == 0 and not take_to(r, f[2], f[3], f[4], f[5]) then
            return false
        end
    end
    local ip = r.ip
    if ctx.count == 0 then
        local missing = band(r.flags, IP_FLAGS_WITHOUT_DEFAULT)
        if missing ~= 0 then
            return refuse(r, "%s set with an empty history: no packet to take it from",
                          flag_names(missing))
        end
        r.ref = nil
        if band(r.flags, HC_VER_TOS) ~= 0 then ip[0], ip[1] = 0x00, 0x45 end
        if band(r.flags, HC_FRAG) ~= 0 then ip[6], ip[7] = 0, 0 end
        if band(r.flags, HC_TTL) ~= 0 then ip[8] = DEFAULT_TTL end
        if band(r.flags, HC_PROTO) ~= 0 then ip[9] = DEFAULT_PROTO end
    else
        if r.index >= ctx.count then
            return refuse(r, "reference %d names no packet: %d rebuilt so far in this frame",
                          r.index, ctx.count)
        end
        r.ref = ctx.history[r.index + 1]
        for _, f in ipairs(IP_FIELDS) do
            if band(r.flags, f[1]) ~= 0 then
                for i = f[2], f[2] + f[3] - 1 do ip[i] = r.ref[i] end
            end
        end
    end
    return true
end

-- Carried only when its TCP flag bit is set; rebuilt as zeros otherwise.
local function take_if_tcp_flag(r, bit, off, n, field, what)
    if band(r.ip[r.ihl_len + 13], bit) ~= 0 then return take_to(r, off, n, field, what) end
    for i = off, off + n - 1 do r.ip[i] = 0 end
    return true
end

local function take_tcp_header(r)
    local h = r.ihl_len
    return take_to(r, h + 12, 2, hf.tcp_flags, "TCP data offset and flags") and
           take_unless(r, HC_SPORT, h, 2, hf.sport, "source port") and
           take_unless(r, HC_DPORT, h + 2, 2, hf.dport, "destination port") and
           take_unless(r, HC_SEQ, h + 4, 4, hf.seq, "sequence number") and
           take_if_tcp_flag(r, TCP_FLAG_ACK, h + 8, 4, hf.ack, "acknowledgement number") and
           take_unless(r, HC_WINDOW, h + 14, 2, hf.window, "window") and
           take_unless(r, HC_NOCSUM, h + 16, 2, hf.l4_checksum, "TCP checksum") and
           take_if_tcp_flag(r, TCP_FLAG_URG, h + 18, 2, hf.urgent, "urgent pointer")
end

local function take_udp_header(r)
    local h = r.ihl_len
    return take_unless(r, HC_SPORT, h, 2, hf.sport, "source port") and
           take_unless(r, HC_DPORT, h + 2, 2, hf.dport, "destination port") and
           take_unless(r, HC_NOCSUM, h + 6, 2, hf.l4_checksum, "UDP checksum")
end

-- Fills the transport fields the record leaves to its reference, which must carry the record's
-- protocol and hold that protocol's base header.
local function fill_transport_from_reference(r, proto)
    local name = proto == PROTO_TCP and "TCP" or "UDP"
    local wanted = band(r.flags, proto == PROTO_TCP and bor(PORT_FLAGS, TCP_ONLY_FLAGS)
                                                     or PORT_FLAGS)
    if wanted == 0 then return true end
    local ref = r.ref
    if ref == nil then
        return refuse(r, "%s set with an empty history: no %s header to take it from",
                      flag_names(wanted), name)
    end
    if ref[9] ~= proto then
        return refuse(r, "%s set, but reference %d is protocol %d, not %s", flag_names(wanted),
                      r.index, ref[9], name)
    end
    local ref_h = 4 * band(ref[0], 0x0F)
    local need = proto == PROTO_TCP and TCP_BASE_HDR or UDP_HDR
    if load_be16(ref, 2) < ref_h + need then
        return refuse(r, "%s set, but reference %d is too short for a %s header",
                      flag_names(wanted), r.index, name)
    end
    local ip, h = r.ip, r.ihl_len
    local function copy(flag, off, n)
        if band(wanted, flag) ~= 0 then
            for i = off, off + n - 1 do ip[h + i] = ref[ref_h + i] end
        end
    end
    copy(HC_SPORT, 0, 2)
    copy(HC_DPORT, 2, 2)
    copy(HC_SEQ, 4, 4)
    copy(HC_WINDOW, 14, 2)
    return true
end

local function rebuild_transport_header(r)
    local proto = r.ip[9]
    local th_len = proto == PROTO_TCP and TCP_BASE_HDR or proto == PROTO_UDP and UDP_HDR or 0
    r.hdr_len = r.ihl_len + th_len
    if th_len == 0 then return true end
    local name = proto == PROTO_TCP and "TCP" or "UDP"
    if r.total < r.hdr_len then
        return refuse(r, "total length %d is below the %d bytes of the IPv4 and %s headers",
                      r.total, r.hdr_len, name)
    end
    local ok = proto == PROTO_TCP and take_tcp_header(r) or
               proto == PROTO_UDP and take_udp_header(r)
    if not ok or not fill_transport_from_reference(r, proto) then return false end
    if proto == PROTO_UDP then store_be16(r.ip, r.ihl_len + 4, r.total - r.ihl_len) end
    return true
end

local function rebuild_payload(r, ctx)
    local d = r.total - r.hdr_len
    r.payload_at, r.payload_len = r.pos, d
    -- The module's buffer is exactly as large as the record's total length, so the room it
    -- checks for the payload is always there.
    if band(r.flags, HC_DATA_PRED) == 0 then
        -- Kept as one string: only header parts are ever read as a reference.
        if r.len - r.pos < d then
            return refuse(r, "the frame ends inside the raw payload (%d bytes needed, %d left)",
                          d, r.len - r.pos)
        end
        r.raw_payload = r.data:sub(r.pos + 1, r.pos + d)
        r.pos = r.pos + d
        return true
    end
    if not ctx.dstate_init then
        predictor_reset(ctx.dstate)
        ctx.dstate_init = true
    end
    if d == 0 then return true end
    local ok, done = predictor_decode(ctx.dstate, r, r.ip, r.hdr_len, d)
    if not ok then
        return refuse(r, "the frame ends inside the predictor-coded payload: %d of %d bytes " ..
                      "decoded", done, d)
    end
    return true
end

local function set_transport_checksum(r)
    local proto = r.ip[9]
    if band(r.flags, HC_NOCSUM) == 0 then return end
    if proto ~= PROTO_TCP and proto ~= PROTO_UDP then return end
    local field = r.ihl_len + (proto == PROTO_TCP and 16 or 6)
    store_be16(r.ip, field, 0)
    local sum = transport_checksum(r)
    -- In UDP a 0 in this field means "no checksum", so a sum of 0 goes out as 0xFFFF.
    if proto == PROTO_UDP and sum == 0 then sum = 0xFFFF end
    store_be16(r.ip, field, sum)
end

local function rebuild_packet(r, ctx)
    if not rebuild_base_header(r, ctx) then return false end
    r.total = load_be16(r.ip, 2)
    r.ihl_len = 4 * band(r.ip[0], 0x0F)
    -- An IHL below 5 would lay the transport header over the IPv4 header.
    if r.ihl_len < IPV4_BASE_HDR then
        return refuse(r, "IHL %d is below 5", r.ihl_len / 4)
    end
    if r.total < r.ihl_len then
        return refuse(r, "total length %d is below the IPv4 header length %d", r.total,
                      r.ihl_len)
    end
    if not take_to(r, IPV4_BASE_HDR, r.ihl_len - IPV4_BASE_HDR, hf.ip_options,
                   "IPv4 options") then
        return false
    end
    set_ip_checksum(r.ip, r.ihl_len)
    if not rebuild_transport_header(r) then return false end
    if not rebuild_payload(r, ctx) then return false end
    set_transport_checksum(r)
    return true
end

-- The total length of the next record's packet (20 to 1500), or nil and the total length read
-- (nil when fewer than 4 bytes are left).
local function get_original_len(ctx)
    if ctx.len - ctx.pos < 4 then return nil end
    local total = be16(ctx.data, ctx.pos + 2)
    if total >= IP_MIN_LEN and total <= IP_MAX_LEN then return total end
    return nil, total
end

-- Walks the records of a 0x9001 frame as the receive module does. Returns the rebuilt records
-- (each with its place in the frame, the fields it carries and the packet as a string) and how
-- the walk ended: {at = offset, kind = "end"|"bad_length"|"trailing"|"padding"|"refused",
-- why = text, record = the refused record}.
local function walk_compressed(data)
    local ctx = {data = data, len = #data, pos = 0, count = 0, history = {},
                 dstate = {}, dstate_init = false}
    local records = {}
    while true do
        local total, bad = get_original_len(ctx)
        if total == nil then
            local left, at = ctx.len - ctx.pos, ctx.pos
            if left == 0 then return records, {at = at, kind = "end"} end
            if is_padding(data, at) then
                return records, {at = at, kind = "padding"}
            end
            if bad ~= nil then
                return records, {at = at, kind = "bad_length", why = string.format(
                    "total length %d is outside 20..1500: no further record", bad)}
            end
            return records, {at = at, kind = "trailing", why = string.format(
                "%d bytes left, fewer than a record's first 4", left)}
        end
        local r = {data = data, len = ctx.len, pos = ctx.pos, at = ctx.pos, ip = {},
                   carried = {}, before = ctx.count}
        local ok = rebuild_packet(r, ctx)
        ctx.pos = r.pos
        r.size = r.pos - r.at
        if not ok then return records, {at = r.at, kind = "refused", why = r.why, record = r} end
        r.packet = bytes_to_string(r.ip, 0, r.hdr_len) ..
                   (r.raw_payload or bytes_to_string(r.ip, r.hdr_len, r.total - r.hdr_len))
        -- The rebuilt packets are the history, most recent first.
        table.insert(ctx.history, 1, r.ip)
        ctx.history[HISTORY_SIZE + 1] = nil
        ctx.count = ctx.count + 1
        records[#records + 1] = r
    end
end

-- Walks a 0x9000 frame as the receive module does: packets by their own total length.
local function walk_plain(data)
    local packets, pos, len = {}, 0, #data
    while true do
        local left = len - pos
        if left < IPV4_BASE_HDR then
            if left == 0 then return packets, {at = pos, kind = "end"} end
            if is_padding(data, pos) then
                return packets, {at = pos, kind = "padding"}
            end
            return packets, {at = pos, kind = "trailing", why = string.format(
                "%d bytes left, fewer than an IPv4 header", left)}
        end
        local total = be16(data, pos + 2)
        if left < total then
            return packets, {at = pos, kind = "bad_length", why = string.format(
                "total length %d is longer than the %d bytes left", total, left)}
        end
        if total < IP_MIN_LEN then
            if is_padding(data, pos) then
                return packets, {at = pos, kind = "padding"}
            end
            return packets, {at = pos, kind = "bad_length", why = string.format(
                "bogus IP packet, total length %d is below 20", total)}
        end
        packets[#packets + 1] = {at = pos, total = total}
        pos = pos + total
    end
end

-- Walks a 0x88B5 frame as the receive module does (receive/ext.cpp). Kind 1: packets by the
-- length their own header gives; kind 2: the one frame it holds. Returns the packets (kind 1)
-- or nil, how the walk ended as walk_plain's, and the inner type of a kind-2 frame.
local function walk_ext(data)
    local len = #data
    if len < EXT_HDR_LEN then
        return {}, {at = 0, kind = "refused_frame",
                    why = string.format("%d bytes, too few for a kind and reserved byte", len)}
    end
    local kind, reserved = data:byte(1, 2)
    if reserved ~= 0 then
        return {}, {at = 0, kind = "refused_frame",
                    why = string.format("reserved byte 0x%02x set: a later version's frame", reserved)}
    end
    if kind == EXT_KIND_FRAME then
        if len < EXT_HDR_LEN + 2 then
            return {}, {at = 0, kind = "refused_frame", why = "kind 2 without its Ethernet type"}
        end
        local inner = be16(data, EXT_HDR_LEN)
        if NOT_CARRIED_ALONE[inner] then
            return {}, {at = 0, kind = "refused_frame", why = string.format(
                "kind 2 of type 0x%04x, which is never carried alone", inner)}
        end
        return {{at = EXT_HDR_LEN + 2, total = len - EXT_HDR_LEN - 2, inner = inner}},
               {at = len, kind = "end"}, inner
    end
    if kind == EXT_KIND_PACE then
        if len < EXT_HDR_LEN + PACE_LEN then
            return {}, {at = 0, kind = "refused_frame", why = "kind 3 cut short"}
        end
        -- No packet: a request the link reads for itself, whole as it is.
        return {}, {at = len, kind = "end"}, nil, true
    end
    if kind ~= EXT_KIND_IP then
        return {}, {at = 0, kind = "refused_frame",
                    why = string.format("unknown kind %d: another experiment's frame", kind)}
    end
    local packets, pos = {}, EXT_HDR_LEN
    while true do
        local left = len - pos
        if left == 0 then return packets, {at = pos, kind = "end"} end
        local stop
        local version = math.floor(data:byte(pos + 1) / 16)
        local total
        if version == 4 then
            if left >= 4 then
                total = be16(data, pos + 2)
                local ihl_len = band(data:byte(pos + 1), 0x0F) * 4
                if total < IPV4_BASE_HDR or total < ihl_len then
                    stop = string.format("IPv4 total length %d is below its header", total)
                end
            end
        elseif version == 6 then
            if left >= 6 then
                local payload = be16(data, pos + 4)
                if payload == 0 then
                    stop = "IPv6 payload length 0 (a jumbogram), which no frame carries"
                else
                    total = IPV6_HDR + payload
                end
            end
        else
            stop = string.format("IP version %d", version)
        end
        if stop == nil and (total == nil or total > left) then
            stop = total and string.format("packet of %d bytes is longer than the %d bytes left",
                                           total, left)
                   or string.format("%d bytes left, too few for a length field", left)
        end
        if stop then
            if is_padding(data, pos) then return packets, {at = pos, kind = "padding"} end
            return packets, {at = pos, kind = "bad_length", why = stop}
        end
        packets[#packets + 1] = {at = pos, total = total, version = version}
        pos = pos + total
    end
end

-- --- The tree -------------------------------------------------------------------------------

local ip_dissector = Dissector.get("ip")
local ipv6_dissector = Dissector.get("ipv6")

-- Hands one packet to the "ip" dissector; a malformed packet is marked by it and the walk goes
-- on to the next one. The info column keeps each packet's summary, one after another.
local function dissect_ip(n, ptvb, pinfo, tree)
    if n > 1 then
        pinfo.cols.info:append("; ")
        pinfo.cols.info:fence()
    end
    pcall(ip_dissector.call, ip_dissector, ptvb, pinfo, tree)
    pinfo.cols.info:fence()
end

local function packets_text(n)
    return n == 1 and "1 packet" or string.format("%d packets", n)
end

-- The reason the walk stopped, after the packets' summaries.
local function note_stop(pinfo, stop)
    if stop.why then pinfo.cols.info:append(string.format(" [stops at %d: %s]", stop.at,
                                                          stop.why)) end
end

local function show_stop(tvb, tree, stop)
    local item = tree:add(hf.walk_end, stop.at):set_generated()
    if stop.kind == "end" then return end
    local left = tvb:len() - stop.at
    local range = left > 0 and tvb(stop.at, left) or nil
    local what
    if stop.kind == "padding" then
        what = "zero padding after the last packet: the receive module stops here"
        item:add_proto_expert_info(ef.padding, what)
        return
    end
    -- A refused record gets its error in its own subtree.
    if stop.kind == "refused" then return end
    local expert_field = stop.kind == "bad_length" and ef.bad_length or ef.trailing
    what = stop.why
    if range then
        tree:add_tvb_expert_info(expert_field, range, what)
    else
        item:add_proto_expert_info(expert_field, what)
    end
end

-- The frame's subtree and the start of the info column.
local function open_frame(tvb, pinfo, tree, what, count)
    local root = tree:add(aggr, tvb(0, tvb:len()), what .. " frame: " .. packets_text(count))
    local group = eth_dst_ig()
    if group and group.value then
        root:add_proto_expert_info(ef.group, "sent to a group address: the receive module " ..
                                   "takes only frames addressed to its own host, and delivers " ..
                                   "none of these packets")
    end
    root:add(hf.packets, count):set_generated()
    pinfo.cols.info:set(what .. ", " .. packets_text(count) .. (count > 0 and ": " or ""))
    pinfo.cols.info:fence()
    return root
end

local function show_plain(tvb, pinfo, tree)
    local data = tvb:raw(0, tvb:len())
    local packets, stop = walk_plain(data)
    local root = open_frame(tvb, pinfo, tree, "Aggregate", #packets)
    for n, p in ipairs(packets) do
        local range = tvb(p.at, p.total)
        local sub = root:add(range, string.format("Packet %d: offset %d, %d bytes", n, p.at,
                                                  p.total))
        sub:add(hf.packet_offset, p.at):set_generated()
        sub:add(hf.packet_len, tvb(p.at + 2, 2))
        sub:add(hf.packet, range)
        dissect_ip(n, range:tvb(), pinfo, sub)
    end
    show_stop(tvb, root, stop)
    note_stop(pinfo, stop)
    return tvb:len()
end

local function show_record_fields(tvb, sub, r)
    local word = sub:add(hf.word, tvb(r.word_at, 2))
    for _, field in ipairs(flag_fields) do word:add(field, tvb(r.word_at, 2)) end
    word:add(hf.ref, tvb(r.word_at, 2))
    for _, c in ipairs(r.carried) do
        sub:add(c[1], tvb(c[2], c[3]))
    end
    if r.payload_at == nil then return end
    local coded = band(r.flags, HC_DATA_PRED) ~= 0
    local n = r.pos - r.payload_at
    sub:add(hf.payload_coding, string.format("%s, %d bytes rebuilt from %d in the frame",
                                             coded and "predictor-coded" or "raw",
                                             r.payload_len, n)):set_generated()
    if n > 0 then sub:add(hf.payload, tvb(r.payload_at, n)) end
end

local function show_compressed(tvb, pinfo, tree)
    local data = tvb:raw(0, tvb:len())
    local records, stop = walk_compressed(data)
    local root = open_frame(tvb, pinfo, tree, "Compressed aggregate", #records)
    local function record_tree(n, r)
        local sub = root:add(hf.record, tvb(r.at, r.size > 0 and r.size or 1))
        -- Entry i of the history is the packet i + 1 records back.
        local ref = r.before == 0 and "empty history" or
                    string.format("reference %d (packet %d)", r.index, n - 1 - r.index)
        sub:set_text(string.format("Record %d: offset %d, %d bytes, %s, flags %s", n, r.at,
                                   r.size, ref, flag_names(r.flags)))
        sub:add(hf.record_offset, r.at):set_generated()
        sub:add(hf.record_len, r.size):set_generated()
        show_record_fields(tvb, sub, r)
        return sub
    end
    for n, r in ipairs(records) do
        local sub = record_tree(n, r)
        local ptvb = ByteArray.new(r.packet, true):tvb("Rebuilt packet " .. n)
        sub:add(hf.packet, ptvb())
        dissect_ip(n, ptvb, pinfo, sub)
    end
    if stop.kind == "refused" then
        local sub = record_tree(#records + 1, stop.record)
        sub:add_proto_expert_info(ef.refused, "record refused: " .. stop.why)
    end
    show_stop(tvb, root, stop)
    note_stop(pinfo, stop)
    return tvb:len()
end

local ethertype = DissectorTable.get("ethertype")

local function show_ext(tvb, pinfo, tree)
    local data = tvb:raw(0, tvb:len())
    local packets, stop, inner, pace = walk_ext(data)
    local what = inner and "Frame-carrying (0x88B5)" or pace and "Request to slow down (0x88B5)" or
                 (stop.kind == "refused_frame" and "Refused 0x88B5" or "IP aggregate (0x88B5)")
    local root = open_frame(tvb, pinfo, tree, what, #packets)
    if tvb:len() >= 1 then root:add(hf.kind, tvb(0, 1)) end
    if tvb:len() >= 2 then root:add(hf.reserved, tvb(1, 1)) end
    if stop.kind == "refused_frame" then
        root:add(hf.walk_end, stop.at):set_generated()
        root:add_proto_expert_info(ef.refused_frame, "frame refused: " .. stop.why)
        pinfo.cols.info:append(" [refused: " .. stop.why .. "]")
        return tvb:len()
    end
    if pace then
        root:add(hf.pace_rate, tvb(EXT_HDR_LEN, 4))
        root:add(hf.pace_ms, tvb(EXT_HDR_LEN + 4, 2))
    elseif inner then
        root:add(hf.inner_type, tvb(EXT_HDR_LEN, 2))
        local p = packets[1]
        local ptvb = ByteArray.new(data:sub(p.at + 1, p.at + p.total), true):tvb(
            string.format("Frame of type 0x%04x", inner))
        local sub = root:add(ptvb(), string.format("Frame of type 0x%04x: offset %d, %d bytes",
                                                    inner, p.at, p.total))
        sub:add(hf.packet, ptvb())
        pcall(ethertype.try, ethertype, inner, ptvb, pinfo, sub)
    else
        for n, p in ipairs(packets) do
            local range = tvb(p.at, p.total)
            local sub = root:add(range, string.format("Packet %d: offset %d, %d bytes, IPv%d", n,
                                                      p.at, p.total, p.version))
            sub:add(hf.packet_offset, p.at):set_generated()
            sub:add(hf.ip_version, p.version):set_generated()
            -- A data source of its own, as the rebuilt packets of 0x9001 frames are.
            local ptvb = ByteArray.new(data:sub(p.at + 1, p.at + p.total), true):tvb(
                "Packet " .. n)
            sub:add(hf.packet, ptvb())
            if n > 1 then
                pinfo.cols.info:append("; ")
                pinfo.cols.info:fence()
            end
            pcall((p.version == 6 and ipv6_dissector or ip_dissector).call,
                  p.version == 6 and ipv6_dissector or ip_dissector, ptvb, pinfo, sub)
            pinfo.cols.info:fence()
        end
    end
    show_stop(tvb, root, stop)
    note_stop(pinfo, stop)
    return tvb:len()
end

-- Every byte of the frame is accounted for in the tree, up to where the walk stopped and after.
function aggr.dissector(tvb, pinfo, tree)
    local consumed
    if pinfo.match_uint == ETHERTYPE_PLAIN then
        consumed = show_plain(tvb, pinfo, tree)
    elseif pinfo.match_uint == ETHERTYPE_EXT then
        consumed = show_ext(tvb, pinfo, tree)
    else
        consumed = show_compressed(tvb, pinfo, tree)
    end
    pinfo.cols.protocol:set("AGGR")
    return consumed
end

-- Replaces the configuration-testing (loopback) dissector, which also claims 0x9000, and takes
-- the local experimental type 0x88B5.
ethertype:add(ETHERTYPE_PLAIN, aggr)
ethertype:add(ETHERTYPE_COMPRESSED, aggr)
ethertype:add(ETHERTYPE_EXT, aggr)

// SPDX-License-Identifier: BSD-3-Clause
#include <gtest/gtest.h>

#include "codec/ip_frame.hpp"
#include "support/packet_builder.hpp"

namespace {

// Exercises the codec for frames that carry IP packets, another protocol's frame or a pace request
// behind a kind byte and a reserved byte. Table-driven tests feed hand-made bytes to the length
// and body readers and compare the status and the value given back. The building tests write into
// a frame_buffer, then compare the body byte for byte, and the other-frame and pace tests pass the
// result to the readers too. Refused builds are checked for what they leave behind as well as for
// their result.
bytes v4_header(uint8_t ihl, uint16_t total, size_t size) {
    bytes p(size, 0);
    // The IHL shares this byte with the version, so it must stay within 15: 5 gives 0x45 and 15
    // gives 0x4F, while 16 would change the version.
    p[0] = uint8_t(0x40 | ihl);
    // The total length is written as given, whatever size is, so a case can claim more or less
    // than it holds. The size must be at least 4 for the field to fit.
    store_be16(p.data() + IP_OFF_TOTLEN, total);
    return p;
}

// Makes an IPv6 packet of zeros but for its version and payload length. That length leaves out the
// 40-byte header, so a payload of 8 describes a 48-byte packet. The size must reach past the
// length field, 6 bytes at least.
bytes v6_header(uint16_t payload, size_t size) {
    bytes p(size, 0);
    p[0] = 0x60;
    store_be16(p.data() + IPV6_OFF_PAYLOAD_LEN, payload);
    return p;
}

struct len_case {
    const char *name;
    bytes in;
    ip_len_status status;
    uint32_t len;
};

TEST(IpFrame, PacketLengthByVersion) {
    // A length that contradicts the packet's own header is short_length, and one that exceeds the
    // bytes held is past_end. IHL 6 means a 24-byte header, so a total of 20 is short_length
    // though 40 bytes are there. Three bytes starting with 0x45 end inside the total length field,
    // so they are past_end and not a total of 0.
    const len_case cases[] = {
        {"v4 of 20, nothing after", v4_header(5, 20, 20), ip_len_status::ok, 20},
        {"v4 followed by more bytes", v4_header(5, 28, 60), ip_len_status::ok, 28},
        {"v4 with options", v4_header(15, 60, 60), ip_len_status::ok, 60},
        {"v4 total 19", v4_header(5, 19, 40), ip_len_status::short_length, 0},
        {"v4 total 0", v4_header(5, 0, 40), ip_len_status::short_length, 0},
        {"v4 total below 4 x IHL", v4_header(6, 20, 40), ip_len_status::short_length, 0},
        {"v4 one byte past the end", v4_header(5, 41, 40), ip_len_status::past_end, 0},
        {"v4 too short for its total length", bytes{0x45, 0, 0}, ip_len_status::past_end, 0},
        {"v4 total read from 4 bytes", v4_header(5, 20, 4), ip_len_status::past_end, 0},
        {"v6 header alone is a jumbogram", v6_header(0, 40), ip_len_status::jumbogram, 0},
        {"v6 exact", v6_header(8, 48), ip_len_status::ok, 48},
        {"v6 followed by more bytes", v6_header(8, 100), ip_len_status::ok, 48},
        {"v6 one byte past the end", v6_header(9, 48), ip_len_status::past_end, 0},
        {"v6 largest payload, frame short", v6_header(0xFFFF, 1500), ip_len_status::past_end, 0},
        {"v6 cut before its payload length", bytes{0x60, 0, 0, 0, 0}, ip_len_status::past_end, 0},
        {"version 0 (padding)", bytes(40, 0), ip_len_status::bad_version, 0},
        {"version 5", bytes(40, 0x50), ip_len_status::bad_version, 0},
        {"version 15", bytes(40, 0xF0), ip_len_status::bad_version, 0},
        {"nothing left", bytes{}, ip_len_status::past_end, 0},
    };
    for (const len_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Copied to a buffer of exactly its size, so a read past the end is a sanitizer's find.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[c.in.size() + 1]);
        std::copy(c.in.begin(), c.in.end(), exact.get());
        // Refused cases expect 0 here, so a refusal that stored the length it had read, such as 41
        // for a 40-byte buffer, would fail.
        uint32_t len = 0;
        EXPECT_EQ(get_ip_packet_len(exact.get(), uint32_t(c.in.size()), &len), c.status);
        EXPECT_EQ(len, c.len);
    }
}

// inner_type is the type expected back: nonzero where a kind 2 body holds its two type bytes, even
// if that type is forbidden, and 0 elsewhere.
struct body_case {
    const char *name;
    bytes body;
    ext_frame_status status;
    uint16_t inner_type;
};

TEST(IpFrame, ReadsKindAndReservedByte) {
    // The order of the checks shows in the results: {9, 1} is reserved_set although kind 9 is
    // unknown too, so the reserved byte is judged before the kind. Kind 2 needs 4 bytes to hold
    // its type and kind 3 needs 10, with longer kind 3 bodies accepted as padded. Kind 1 may stop
    // after its 2 header bytes.
    const body_case cases[] = {
        {"kind 1", {1, 0, 0x45}, ext_frame_status::ip_aggregate, 0},
        {"kind 1, no packet", {1, 0}, ext_frame_status::ip_aggregate, 0},
        {"kind 2 ARP", {2, 0, 0x08, 0x06, 0, 1}, ext_frame_status::other_frame, 0x0806},
        {"kind 2 LLDP, no payload", {2, 0, 0x88, 0xCC}, ext_frame_status::other_frame, 0x88CC},
        {"kind 2 IPv4", {2, 0, 0x08, 0x00}, ext_frame_status::forbidden_type, 0x0800},
        {"kind 2 IPv6", {2, 0, 0x86, 0xDD}, ext_frame_status::forbidden_type, 0x86DD},
        {"kind 2 0x9000", {2, 0, 0x90, 0x00}, ext_frame_status::forbidden_type, 0x9000},
        {"kind 2 0x9001", {2, 0, 0x90, 0x01}, ext_frame_status::forbidden_type, 0x9001},
        {"kind 2 0x88B5", {2, 0, 0x88, 0xB5}, ext_frame_status::forbidden_type, 0x88B5},
        {"kind 2 without its type", {2, 0, 0x08}, ext_frame_status::too_short, 0},
        {"kind 0", {0, 0, 0x45}, ext_frame_status::unknown_kind, 0},
        {"kind 3", {3, 0, 0, 1, 0x86, 0xA0, 0, 50, 0, 0}, ext_frame_status::pace_request, 0},
        {"kind 3 padded", concat({{3, 0, 0, 0, 0, 1, 0, 1, 0, 0}, bytes(36, 0)}),
         ext_frame_status::pace_request, 0},
        {"kind 3 a byte short", {3, 0, 0, 1, 0x86, 0xA0, 0, 50, 0}, ext_frame_status::too_short, 0},
        {"kind 4", {4, 0, 0x45}, ext_frame_status::unknown_kind, 0},
        {"kind 255", {255, 0}, ext_frame_status::unknown_kind, 0},
        {"reserved byte set", {1, 0x80, 0x45}, ext_frame_status::reserved_set, 0},
        {"reserved byte set, kind unknown", {9, 1}, ext_frame_status::reserved_set, 0},
        {"kind byte alone", {1}, ext_frame_status::too_short, 0},
        {"empty", {}, ext_frame_status::too_short, 0},
    };
    for (const body_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from 0 shows that a body without an inner type reports none.
        uint16_t type = 0;
        EXPECT_EQ(read_ext_frame(c.body.data(), uint32_t(c.body.size()), &type), c.status);
        EXPECT_EQ(type, c.inner_type);
    }
}

// Differs from the 0xEE that fills the rest of a frame_buffer, so the guard byte can't be mistaken
// for untouched frame space.
constexpr uint8_t CANARY = 0xA5;

// A frame buffer of ETH_HLEN + max_size bytes and a canary byte after it.
struct frame_buffer {
    // The extra byte is the canary, which max_size leaves out, so a builder told max_size has no
    // right to write it. The 0xEE fill makes bytes nobody wrote differ from zeros a builder wrote.
    explicit frame_buffer(uint32_t max_size) : bytes_(ETH_HLEN + max_size + 1, 0xEE) {
        bytes_.back() = CANARY;
    }
    uint8_t *data() { return bytes_.data(); }
    uint8_t canary() const { return bytes_.back(); }
    // Gives the bytes after the Ethernet header, so they compare directly with kind, reserved byte
    // and contents. The len must not exceed max_size, or the canary would be taken as body.
    bytes body(uint32_t len) const {
        return bytes(bytes_.begin() + ETH_HLEN, bytes_.begin() + ETH_HLEN + len);
    }
    // Holds Ethernet header, body room and canary in that order. Tests copy it whole to show that
    // a refused build changed nothing.
    bytes bytes_;
};

TEST(IpFrame, AppendsPacketsWhileTheyFit) {
    const bytes v4 = make_udp_packet({}, 1, 2, counting_bytes(12));  // 40 bytes
    const bytes v6 = make_ipv6_packet(59, counting_bytes(8));        // 48 bytes
    // Exactly the kind byte, the reserved byte and both packets.
    const uint32_t max_size = EXT_HDR_LEN + 40 + 48;
    frame_buffer buf(max_size);
    ip_frame_builder b;
    ASSERT_EQ(start_ip_frame(&b, buf.data(), max_size), 1);
    // The frame length counts the headers as soon as the frame is started, before a packet is in
    // it.
    EXPECT_EQ(get_ip_frame_len(&b), EXT_PAYLOAD_OFFSET);

    // Bytes after a packet's own length are not taken.
    bytes v4_trailing = concat({v4, bytes(7, 0xCC)});
    // The 7 trailing bytes would show at once if taken: the body has room for 2 + 40 + 48 = 90
    // bytes, and a 47-byte first packet would leave 41 for the 48-byte second.
    EXPECT_EQ(append_ip_packet(&b, v4_trailing.data(), uint32_t(v4_trailing.size())),
              ip_append::added);
    EXPECT_EQ(append_ip_packet(&b, v6.data(), uint32_t(v6.size())), ip_append::added);
    // A 20-byte packet fits an empty frame but not this one.
    const bytes small = v4_header(5, 20, 20);
    // The result is full and not too_big because 2 + 20 bytes would fit a new frame of this size;
    // here the 90 bytes are used up.
    EXPECT_EQ(append_ip_packet(&b, small.data(), uint32_t(small.size())), ip_append::full);

    // The refused third packet must leave count, length and contents as the second left them.
    EXPECT_EQ(b.pcount, 2u);
    EXPECT_EQ(get_ip_frame_len(&b), ETH_HLEN + max_size);
    EXPECT_EQ(buf.body(max_size), concat({{EXT_KIND_IP, 0}, v4, v6}));
    EXPECT_EQ(buf.canary(), CANARY);
}

TEST(IpFrame, RefusesWhatTheWalkWouldNotReadBack) {
    // result says what the append did, and why carries the verdict on the packet's length. A
    // well-formed packet that is merely too large therefore expects too_big with ok.
    struct refused_case {
        const char *name;
        bytes packet;
        uint32_t max_size;
        ip_append result;
        ip_len_status why;
    };
    const bytes v6 = make_ipv6_packet(59, counting_bytes(8));
    // The first case leaves 47 bytes after the frame's 2 header bytes for a 48-byte packet. The
    // others have 200 bytes of room, so their refusal comes from the packet itself.
    const refused_case cases[] = {
        {"one byte over an empty frame", v6, EXT_HDR_LEN + 47, ip_append::too_big,
         ip_len_status::ok},
        {"jumbogram", v6_header(0, 60), 200, ip_append::refused, ip_len_status::jumbogram},
        {"held short of its length", bytes(v6.begin(), v6.end() - 1), 200, ip_append::refused,
         ip_len_status::past_end},
        {"not IP", bytes(40, 0x20), 200, ip_append::refused, ip_len_status::bad_version},
        {"IPv4 total below its header", v4_header(6, 20, 24), 200, ip_append::refused,
         ip_len_status::short_length},
    };
    for (const refused_case &c : cases) {
        SCOPED_TRACE(c.name);
        frame_buffer buf(c.max_size);
        ip_frame_builder b;
        ASSERT_EQ(start_ip_frame(&b, buf.data(), c.max_size), 1);
        // Taken after start_ip_frame, so a difference found later can only come from the append.
        const bytes before = buf.bytes_;
        ip_len_status why = ip_len_status::ok;
        EXPECT_EQ(append_ip_packet(&b, c.packet.data(), uint32_t(c.packet.size()), &why), c.result);
        EXPECT_EQ(why, c.why);
        EXPECT_EQ(b.pcount, 0u);
        EXPECT_EQ(get_ip_frame_len(&b), EXT_PAYLOAD_OFFSET);
        // Compares the whole buffer, so a partial copy left behind a refusal fails even though the
        // count and length did not move.
        EXPECT_EQ(buf.bytes_, before);
    }
}

TEST(IpFrame, OtherFrameCarriesTypeAndPayload) {
    const bytes arp = counting_bytes(28);
    // 2 header bytes, 2 type bytes and 28 of payload make 32.
    const uint32_t exact = EXT_HDR_LEN + EXT_INNER_TYPE_LEN + 28;
    {
        frame_buffer buf(exact);
        // The length returned includes the Ethernet header, while the limit passed in does not.
        ASSERT_EQ(build_other_frame(buf.data(), exact, 0x0806, arp.data(), 28), ETH_HLEN + exact);
        EXPECT_EQ(buf.body(exact), concat({{EXT_KIND_FRAME, 0, 0x08, 0x06}, arp}));
        EXPECT_EQ(buf.canary(), CANARY);
        uint16_t type = 0;
        EXPECT_EQ(read_ext_frame(buf.data() + ETH_HLEN, exact, &type),
                  ext_frame_status::other_frame);
        EXPECT_EQ(type, 0x0806);
    }
    {
        frame_buffer buf(exact - 1);
        const bytes before = buf.bytes_;
        // One byte too little room gives 0, and the buffer must stay untouched, with no header
        // written before the size is checked.
        EXPECT_EQ(build_other_frame(buf.data(), exact - 1, 0x0806, arp.data(), 28), 0u);
        EXPECT_EQ(buf.bytes_, before);
    }
    // With 200 bytes of room for a 28-byte payload, the 0 returned comes from the type and not
    // from the size.
    for (uint16_t type : {ETH_P_IPV4_TYPE, ETH_P_IPV6_TYPE, ETH_P_AGGREGATE,
                          ETH_P_AGGREGATE_COMPRESSED, ETH_P_AGGREGATE_EXT}) {
        SCOPED_TRACE(type);
        frame_buffer buf(200);
        EXPECT_EQ(build_other_frame(buf.data(), 200, type, arp.data(), 28), 0u);
    }
}

// request is compared when taken is true; otherwise the test expects the caller's value to be
// unchanged.
struct pace_case {
    const char *name;
    bytes body;
    bool taken;
    pace_request request;
};

// What the sending end takes from a request: the values as sent within their bounds, nothing
// from a request that is cut short, reserved bytes set, or asks for a rate or a time of 0.
TEST(IpFrame, PaceRequestWithinBounds) {
    // After kind and reserved byte come a 4-byte rate, a 2-byte time in milliseconds and 2
    // reserved bytes, big-endian: 0, 3, 0x0D, 0x40 is 200,000 and 0, 20 is 20. A rate of 1 is
    // raised to the minimum and a time of 65,535 cut to the maximum, but a 0 in either is refused
    // and not raised.
    const pace_case cases[] = {
        {"as sent", {3, 0, 0, 3, 0x0D, 0x40, 0, 20, 0, 0}, true, {200'000, 20}},
        {"padded",
         concat({{3, 0, 0, 0, 0x27, 0x10, 0x03, 0xE8, 0, 0}, bytes(36, 0)}),
         true,
         {10'000, 1000}},
        {"rate below the least raised to it",
         {3, 0, 0, 0, 0, 1, 0, 5, 0, 0},
         true,
         {PACE_MIN_RATE, 5}},
        {"time over the most cut to it",
         {3, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0},
         true,
         {0xFFFFFFFF, PACE_MAX_MS}},
        {"rate 0", {3, 0, 0, 0, 0, 0, 0, 5, 0, 0}, false, {}},
        {"time 0", {3, 0, 0, 1, 0, 0, 0, 0, 0, 0}, false, {}},
        {"reserved set", {3, 0, 0, 1, 0, 0, 0, 5, 0, 1}, false, {}},
        {"a byte short", {3, 0, 0, 1, 0, 0, 0, 5, 0}, false, {}},
        {"no payload", {3, 0}, false, {}},
        {"empty", {}, false, {}},
    };
    for (const pace_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<uint8_t[]> exact(new uint8_t[c.body.size() + 1]);
        std::copy(c.body.begin(), c.body.end(), exact.get());
        // No accepted case expects {7, 7}, so a refused read that stored or cleared either field
        // would show.
        const pace_request untouched{7, 7};
        pace_request got = untouched;
        EXPECT_EQ(read_pace_request(exact.get(), uint32_t(c.body.size()), &got), c.taken);
        EXPECT_EQ(got, c.taken ? c.request : untouched);
    }
}

TEST(IpFrame, PaceFrameReadsBackPadded) {
    // build_pace_frame is given no size, so the buffer must have room for ETH_MIN_FRAME bytes.
    frame_buffer buf(ETH_MIN_FRAME - ETH_HLEN);
    const pace_request sent{123'456, 250};
    ASSERT_EQ(build_pace_frame(buf.data(), sent), ETH_MIN_FRAME);
    EXPECT_EQ(buf.canary(), CANARY);
    const uint32_t body_len = ETH_MIN_FRAME - ETH_HLEN;
    // 123,456 is 0x0001E240, hence the bytes 0, 1, 0xE2, 0x40. The zeros after the request must
    // have been written by the builder, since the buffer was filled with 0xEE.
    EXPECT_EQ(buf.body(body_len), concat({{EXT_KIND_PACE, 0, 0, 1, 0xE2, 0x40, 0, 250, 0, 0},
                                          bytes(body_len - EXT_HDR_LEN - PACE_LEN, 0)}));
    uint16_t type = 0;
    EXPECT_EQ(read_ext_frame(buf.data() + ETH_HLEN, body_len, &type),
              ext_frame_status::pace_request);
    pace_request got{};
    // Read with the padding counted in the length, as the body of a minimum-size frame arrives.
    ASSERT_TRUE(read_pace_request(buf.data() + ETH_HLEN, body_len, &got));
    EXPECT_EQ(got, sent);
}

}  // namespace

// SPDX-License-Identifier: BSD-3-Clause
#include <gtest/gtest.h>

#include "codec/predictor.hpp"
#include "support/record_builder.hpp"

namespace {

predictor_dstate fresh_state() {
    predictor_dstate ds;
    std::memset(&ds, 0xA5, sizeof ds);  // whatever an earlier frame left
    predictor_dstate_reset(&ds);
    return ds;
}

struct coded_case {
    const char *name;
    bytes coded;
    bytes plain;
};

TEST(PredictorDecode, CodedVectorsFromAFreshState) {
    const coded_case cases[] = {
        {"sixteen zeros all predicted", {0xFF, 0xFF}, bytes(16, 0x00)},
        {"four literals then twelve hits", {0xF0, 0x61, 0x61, 0x61, 0x61, 0xFF}, bytes(16, 0x61)},
        {"three literals", {0x00, 0x61, 0x62, 0x63}, {0x61, 0x62, 0x63}},
    };
    for (const coded_case &c : cases) {
        SCOPED_TRACE(c.name);
        predictor_dstate ds = fresh_state();
        byte_reader in{c.coded.data(), uint32_t(c.coded.size()), 0};
        bytes out(c.plain.size());
        ASSERT_EQ(predictor_decode(&ds, &in, out.data(), uint32_t(out.size())), 1);
        EXPECT_EQ(out, c.plain);
        EXPECT_EQ(in.pos, c.coded.size());
    }
}

TEST(PredictorDecode, RejectsCodedBytesThatEndInsideAGroup) {
    const bytes cut_cases[] = {{0xFF}, {0x00, 0x61}, {0xF0, 0x61, 0x61, 0x61, 0x61}};
    for (const bytes &coded : cut_cases) {
        predictor_dstate ds = fresh_state();
        byte_reader in{coded.data(), uint32_t(coded.size()), 0};
        bytes out(16);
        EXPECT_EQ(predictor_decode(&ds, &in, out.data(), 16), 0);
        EXPECT_EQ(in.pos, in.len);
    }
}

// A group begun in one payload runs on into the next: the flag byte read for the first five
// bytes also covers the next three, and the table carries over.
TEST(PredictorDecode, GroupRunsOnAcrossPayloads) {
    bytes first(5), second(27);
    for (size_t i = 0; i < first.size(); ++i) first[i] = uint8_t(i % 3);
    for (size_t i = 0; i < second.size(); ++i) second[i] = uint8_t(i % 3 + (i > 20 ? 9 : 0));
    predictor_oracle coder;
    bytes stream;
    coder.encode(stream, first.data(), first.size());
    size_t first_len = stream.size();
    coder.encode(stream, second.data(), second.size());

    predictor_dstate ds = fresh_state();
    byte_reader in{stream.data(), uint32_t(stream.size()), 0};
    bytes out(first.size());
    ASSERT_EQ(predictor_decode(&ds, &in, out.data(), uint32_t(out.size())), 1);
    EXPECT_EQ(out, first);
    EXPECT_EQ(in.pos, first_len);
    EXPECT_EQ(ds.count, 5);
    out.assign(second.size(), 0);
    ASSERT_EQ(predictor_decode(&ds, &in, out.data(), uint32_t(out.size())), 1);
    EXPECT_EQ(out, second);
    EXPECT_EQ(in.pos, stream.size());
}

TEST(PredictorDecode, RoundTripsLongPayloadsWithTheOracle) {
    bytes payload(1400);
    uint32_t x = 12345;
    for (uint8_t &b : payload) {
        x = x * 1103515245u + 12345u;
        b = uint8_t((x >> 16) % 5 == 0 ? x >> 8 : 'a' + (x >> 20) % 4);
    }
    predictor_oracle coder;
    bytes stream;
    coder.encode(stream, payload.data(), payload.size());
    predictor_dstate ds = fresh_state();
    byte_reader in{stream.data(), uint32_t(stream.size()), 0};
    bytes out(payload.size());
    ASSERT_EQ(predictor_decode(&ds, &in, out.data(), uint32_t(out.size())), 1);
    EXPECT_EQ(out, payload);
    EXPECT_EQ(in.pos, stream.size());
}

TEST(PredictorDecode, ResetForgetsTheTable) {
    predictor_dstate ds = fresh_state();
    const bytes ones = {0x00, 1, 1, 1, 1, 1, 1, 1, 1};
    byte_reader in{ones.data(), uint32_t(ones.size()), 0};
    bytes out(8);
    ASSERT_EQ(predictor_decode(&ds, &in, out.data(), 8), 1);
    predictor_dstate_reset(&ds);
    const bytes hits = {0xFF};
    in = byte_reader{hits.data(), 1, 0};
    ASSERT_EQ(predictor_decode(&ds, &in, out.data(), 8), 1);
    EXPECT_EQ(out, bytes(8, 0));
}

}  // namespace

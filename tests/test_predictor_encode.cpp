// SPDX-License-Identifier: BSD-3-Clause
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <string_view>

#include "codec/predictor.hpp"
#include "support/design_rule_coder.hpp"

namespace {

using bytes = std::vector<uint8_t>;

// An encoder over a frame of its own: payloads are coded one after another into `frame`, as
// the compressor does with records whose header parts are left out here.
struct encoder {
    uint8_t table[PREDICTOR_TABLE_SIZE];
    uint8_t backup[PREDICTOR_TABLE_SIZE];
    uint8_t frame[4096];
    uint32_t used = 0;
    predictor_state ps{};

    encoder() {
        std::memset(table, 0xAB, sizeof table);  // as kmalloc leaves it: not cleared
        std::memset(frame, 0xEE, sizeof frame);
        ps.table = table;
        ps.backup = backup;
        ps.reset = 1;
    }
    // Codes a payload at the end of the frame; returns the coded bytes, or nothing when the
    // encoder chose the raw form. Keeps a coded payload as the compressor does.
    bool code(const bytes &payload, bytes *out, uint32_t room = 200) {
        uint32_t len = 0;
        if (!predictor_encode(&ps, payload.data(), uint32_t(payload.size()), frame + used, room,
                              &len))
            return false;
        predictor_commit(&ps);
        out->assign(frame + used, frame + used + len);
        used += len;
        return true;
    }
    bytes coded(const bytes &payload) {
        bytes out;
        EXPECT_TRUE(code(payload, &out, uint32_t(sizeof frame) - used));
        return out;
    }
};

// What the encoder must give back unchanged after an attempt it gave up.
struct snapshot {
    uint32_t reset;
    bytes table;
    uint16_t hash;
    int32_t count;
    uint32_t mask;
    uint8_t flags;
    const uint8_t *flag_pos;
    bytes frame;

    explicit snapshot(const encoder &e)
        : reset(e.ps.reset),
          table(e.ps.table, e.ps.table + PREDICTOR_TABLE_SIZE),
          hash(e.ps.hash),
          count(e.ps.count),
          mask(e.ps.mask),
          flags(e.ps.flags),
          flag_pos(e.ps.flag_pos),
          frame(e.frame, e.frame + e.used) {}
    bool operator==(const snapshot &) const = default;
};

bytes repeat(uint8_t b, size_t n) {
    return bytes(n, b);
}

struct coding_case {
    const char *name;
    bytes payload;
    bool coded;
    bytes expected;  // when coded
};

TEST(PredictorEncode, FromFreshState) {
    const coding_case cases[] = {
        {"16 zeros all predicted", repeat(0, 16), true, {0xFF, 0xFF}},
        {"16 x 0x61: four literals then predicted",
         repeat(0x61, 16),
         true,
         {0xF0, 0x61, 0x61, 0x61, 0x61, 0xFF}},
        {"61 62 63 would take 4 bytes: raw", {0x61, 0x62, 0x63}, false, {}},
        {"8 bytes coding into 8: raw", {0, 1, 2, 3, 4, 5, 6, 7}, false, {}},
        {"8 bytes coding into 7: coded", {0, 0, 1, 2, 3, 4, 5, 6}, true, {0x03, 1, 2, 3, 4, 5, 6}},
        {"empty payload is not coded", {}, false, {}},
    };
    for (const auto &c : cases) {
        encoder e;
        bytes out;
        EXPECT_EQ(e.code(c.payload, &out), c.coded) << c.name;
        if (c.coded) {
            EXPECT_EQ(out, c.expected) << c.name;
        }
    }
}

TEST(PredictorEncode, GroupRunsOnIntoTheNextPayload) {
    encoder e;
    EXPECT_EQ(e.coded(repeat(0, 5)), (bytes{0x1F}));
    EXPECT_EQ(e.ps.count, 5);
    // Bits 5 to 7 of the first payload's flag byte, then a full group, then 5 bytes of a third.
    EXPECT_EQ(e.coded(repeat(0, 16)), (bytes{0xFF, 0x1F}));
    EXPECT_EQ(e.frame[0], 0xFF);
    // A payload of 3 bytes all predicted by the open group codes into nothing at all.
    EXPECT_EQ(e.coded(repeat(0, 3)), bytes{});
    EXPECT_EQ(e.frame[2], 0xFF);
}

TEST(PredictorEncode, RawFallBackChangesNothing) {
    // The fall-back's first byte is predicted and its third closes the open group, so the
    // attempt stores a flag byte in the earlier payload before it turns out not shorter.
    const bytes fallback = {0, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67};
    encoder direct, with_fallback;
    direct.coded(repeat(0, 5));
    with_fallback.coded(repeat(0, 5));

    const snapshot before(with_fallback);
    bytes out;
    EXPECT_FALSE(with_fallback.code(fallback, &out));
    EXPECT_TRUE(snapshot(with_fallback) == before);

    const bytes next = repeat(0, 16);
    EXPECT_EQ(with_fallback.coded(next), direct.coded(next));
    EXPECT_EQ(bytes(with_fallback.frame, with_fallback.frame + with_fallback.used),
              bytes(direct.frame, direct.frame + direct.used));
}

TEST(PredictorEncode, NoRoomFallsBackAndChangesNothing) {
    encoder e;
    e.coded(repeat(0x61, 6));  // four literals: the group stays open at count 6
    const snapshot before(e);
    bytes out;
    // Coded, the payload takes 2 bytes: 0 bytes of room are not enough, 2 are.
    EXPECT_FALSE(e.code(repeat(0x61, 12), &out, 0));
    EXPECT_TRUE(snapshot(e) == before);
    EXPECT_FALSE(e.code(repeat(0x61, 12), &out, 1));
    EXPECT_TRUE(snapshot(e) == before);
    EXPECT_TRUE(e.code(repeat(0x61, 12), &out, 2));
    EXPECT_EQ(out, (bytes{0xFF, 0x03}));
}

TEST(PredictorEncode, UndoTakesBackACodedPayload) {
    encoder e;
    e.coded(repeat(0, 5));
    const snapshot before(e);
    uint32_t len = 0;
    const bytes payload = repeat(0, 12);
    ASSERT_TRUE(predictor_encode(&e.ps, payload.data(), uint32_t(payload.size()), e.frame + e.used,
                                 100, &len));
    EXPECT_NE(e.frame[0], before.frame[0]);  // the open group's flag byte took bits 5 to 7
    predictor_undo(&e.ps);
    EXPECT_TRUE(snapshot(e) == before);
}

TEST(PredictorEncode, UndoOfAFreshStartRestoresTheTable) {
    encoder e;
    const snapshot before(e);
    uint32_t len = 0;
    const bytes payload = repeat(0x61, 16);
    ASSERT_TRUE(
        predictor_encode(&e.ps, payload.data(), uint32_t(payload.size()), e.frame, 100, &len));
    predictor_undo(&e.ps);
    EXPECT_TRUE(snapshot(e) == before);
}

// English text and random bytes, for payloads longer than the encoder's fast path and its
// windows.
constexpr std::string_view PROSE =
    "The ferry left the harbour an hour late, as it did most days in winter, and the few "
    "passengers stood along the rail watching the town grow small behind them. A woman with a "
    "basket of eggs asked the boy beside her whether the crossing would be rough, and he said "
    "that it would not, though he had no way of knowing, and she thanked him as if he had. The "
    "gulls followed the boat out past the breakwater and then turned back, one by one, towards "
    "the fish market, where the morning's catch was already being sold off the quay.";

bytes prose(size_t from, size_t n) {
    bytes b;
    for (size_t i = 0; i < n; ++i) b.push_back(uint8_t(PROSE[(from + i) % PROSE.size()]));
    return b;
}

bytes random_bytes(std::mt19937 &rng, size_t n) {
    bytes b(n);
    for (auto &x : b) x = uint8_t(rng());
    return b;
}

// The coding as the format defines it, one byte at a time, with no shortcut and no early
// give-up, keeping its own frame and state.
using reference_coder = design_rule_coder;

void check_codes_as_the_byte_at_a_time_definition() {
    // Text and random payloads of many lengths one after another in one frame, so that groups
    // start at every offset of a payload and run on from one payload into the next. Every
    // payload the encoder codes must come out as the definition codes it from the same state.
    std::mt19937 rng(11);
    encoder e;
    reference_coder ref;
    size_t text_from = 0;
    int long_text = 0;
    for (int i = 0; i < 40 && e.used < 3000; ++i) {
        const size_t n = 1 + (size_t(i) * 37) % 200;
        const bool text = i % 4 != 3;
        const bytes payload = text ? prose(text_from, n) : random_bytes(rng, n);
        text_from += n;
        bytes out;
        reference_coder attempt = ref;
        attempt.code_all(payload);
        if (e.code(payload, &out, 4096 - e.used)) {
            ref = attempt;
            EXPECT_EQ(bytes(e.frame, e.frame + e.used), ref.out) << "payload " << i;
        }
        if (text && n > 128) {
            ++long_text;
            EXPECT_FALSE(out.empty()) << "text payload " << i << " of " << n << " bytes not coded";
        }
    }
    EXPECT_GT(long_text, 5);
}

void check_coded_exactly_when_the_definition_fits_the_room() {
    // Text, runs, and text with a random stretch, each after a payload that leaves the open
    // group at every offset, with room around the length the definition codes them in: the
    // room runs out at a flag byte, inside a group, within the encoder's blocks of whole groups
    // or in the bytes after them. The payload must be coded exactly when the definition's form
    // fits the room and is shorter, and then as the definition codes it; otherwise nothing may
    // change.
    std::mt19937 rng(3);
    bytes runs;
    for (int i = 0; i < 60; ++i) {
        const bytes run = repeat(uint8_t('a' + i % 5), size_t(1 + (i * 7) % 23));
        runs.insert(runs.end(), run.begin(), run.end());
    }
    bytes mixed = prose(50, 300);
    const bytes noise = random_bytes(rng, 70);
    mixed.insert(mixed.end(), noise.begin(), noise.end());
    const bytes more = prose(500, 300);
    mixed.insert(mixed.end(), more.begin(), more.end());
    const struct {
        const char *name;
        bytes payload;
    } inputs[] = {{"text", prose(100, 900)}, {"runs", runs}, {"text, random, text", mixed}};
    for (const auto &in : inputs) {
        for (size_t lead = 0; lead < PREDICTOR_GROUP; ++lead) {
            const bytes first = prose(0, 400 + lead);
            reference_coder whole;
            whole.code_all(first);
            const size_t before_len = whole.out.size();
            whole.code_all(in.payload);
            const size_t len = whole.out.size() - before_len;
            for (int d : {-9, -2, -1, 0, 1, 8}) {
                encoder e;
                e.coded(first);
                ASSERT_EQ(e.used, before_len);
                const snapshot before(e);
                const uint32_t room = uint32_t(int(len) + d);
                const bool fits = len <= room && len < in.payload.size();
                bytes out;
                const bool coded = e.code(in.payload, &out, room);
                const std::string where = std::string(in.name) + ", lead " + std::to_string(lead) +
                                          ", room " + std::to_string(room);
                if (coded) {
                    EXPECT_TRUE(fits) << where;
                    EXPECT_EQ(bytes(e.frame, e.frame + e.used), whole.out) << where;
                } else {
                    EXPECT_FALSE(fits) << where;
                    EXPECT_TRUE(snapshot(e) == before) << where;
                }
            }
        }
    }
}

TEST(PredictorEncode, CodesAsTheByteAtATimeDefinition) {
    check_codes_as_the_byte_at_a_time_definition();
}

TEST(PredictorEncode, CodedExactlyWhenTheDefinitionFitsTheRoom) {
    check_coded_exactly_when_the_definition_fits_the_room();
}

// Every way of coding the build and the CPU have, made the encoder's for a scope.
struct way_in_use {
    explicit way_in_use(predictor_way way) : available(predictor_use(way)) {}
    ~way_in_use() { predictor_use(predictor_way::chosen); }
    bool available;
};

const struct {
    const char *name;
    predictor_way way;
} WAYS[] = {{"reference", predictor_way::reference},
            {"swar", predictor_way::swar},
            {"sse41", predictor_way::sse41}};

// The same for each way, which the tests above take only one of.
TEST(PredictorEncode, EveryWayCodesAsTheDefinition) {
    for (const auto &w : WAYS) {
        way_in_use scope(w.way);
        if (!scope.available) continue;
        SCOPED_TRACE(w.name);
        check_codes_as_the_byte_at_a_time_definition();
        check_coded_exactly_when_the_definition_fits_the_room();
    }
}

// What one way made of a run of payloads: after each, the frame and the state.
std::vector<bytes> run_payloads(predictor_way way, const std::vector<bytes> &payloads,
                                const std::vector<uint32_t> &rooms) {
    way_in_use scope(way);
    EXPECT_TRUE(scope.available);
    std::vector<bytes> seen;
    encoder e;
    for (size_t i = 0; i < payloads.size(); ++i) {
        bytes out;
        const bool coded = e.code(payloads[i], &out, std::min(rooms[i], 4096 - e.used));
        // Now and then a coded payload is taken back, as for a record refused after it.
        if (coded && i % 5 == 4) {
            predictor_undo(&e.ps);
            e.used -= uint32_t(out.size());
        }
        const snapshot s(e);
        bytes state(s.table);
        state.insert(state.end(), s.frame.begin(), s.frame.end());
        state.push_back(uint8_t(s.hash));
        state.push_back(uint8_t(s.hash >> 8));
        state.push_back(uint8_t(s.count));
        state.push_back(s.flags);
        state.push_back(uint8_t(coded));
        seen.push_back(std::move(state));
        if (e.used > 3000) {  // a new frame
            e.used = 0;
            e.ps.reset = 1;
        }
    }
    return seen;
}

TEST(PredictorEncode, FastPathsGiveTheReferencesBytes) {
    // Text, random bytes, runs, counters, small alphabets and mixtures, of random lengths
    // and with rooms from none to plenty, some taken back: each way leaves the same frame and
    // state as the reference after every payload.
    std::mt19937 rng(21);
    std::vector<bytes> payloads;
    std::vector<uint32_t> rooms;
    for (int i = 0; i < 400; ++i) {
        const size_t n = rng() % 4 == 0 ? rng() % 40 : rng() % 1500;
        bytes p;
        switch (rng() % 7) {
            case 0:
                p = prose(rng() % 500, n);
                break;
            case 1:
                p = random_bytes(rng, n);
                break;
            case 2:
                p = repeat(uint8_t(rng()), n);
                break;
            case 3:
                for (size_t k = 0; k < n; ++k) p.push_back(uint8_t(k * 7));
                break;
            case 4: {
                p = prose(rng() % 500, n / 2);
                const bytes r = random_bytes(rng, n - n / 2);
                p.insert(p.end(), r.begin(), r.end());
                break;
            }
            case 5:
                p = random_bytes(rng, n);
                for (auto &b : p) b &= 0x0F;
                break;
            default: {
                // Text whose middle and last 16 bytes are high bytes from a small alphabet
                // (about as many equal pairs as the test of random-looking samples allows) or
                // stepping by one of six strides (about as many repeated steps): there the
                // test's answer decides whether the text is coded.
                p = prose(rng() % 500, n < 64 ? 64 : n);
                const auto alphabet = uint32_t(24 + rng() % 24);
                const bool strides = rng() % 2 == 0;
                const uint8_t stride[6] = {0x35, 0x4B, 0x61, 0x77, 0x9D, 0xC3};
                for (size_t from : {p.size() / 2 - 8, p.size() - 16}) {
                    uint8_t b = uint8_t(0x80 + rng() % 64);
                    for (size_t k = from; k < from + 16; ++k) {
                        b = strides ? uint8_t(b + stride[rng() % 6])
                                    : uint8_t(0x80 + rng() % alphabet);
                        p[k] = b;
                    }
                }
            }
        }
        payloads.push_back(std::move(p));
        rooms.push_back(rng() % 3 == 0 ? uint32_t(rng() % 800) : 4096);
    }
    const std::vector<bytes> reference = run_payloads(predictor_way::reference, payloads, rooms);
    for (const auto &w : WAYS) {
        if (w.way == predictor_way::reference || !way_in_use(w.way).available) continue;
        const std::vector<bytes> fast = run_payloads(w.way, payloads, rooms);
        for (size_t i = 0; i < payloads.size(); ++i)
            ASSERT_EQ(fast[i], reference[i]) << w.name << ", payload " << i;
    }
}

TEST(PredictorEncode, RandomStartIsCodedWhenTheRestMakesUpForIt) {
    // 384 random bytes and then 1000 zeros: the random start costs more than it saves, and the
    // zeros make up for it, so the payload is coded as the definition codes it, from a fresh
    // state and from a warm one.
    std::mt19937 rng(5);
    bytes payload = random_bytes(rng, 384);
    payload.resize(1384, 0);
    for (bool warm : {false, true}) {
        encoder e;
        reference_coder whole;
        if (warm) {
            e.coded(prose(0, 1200));
            whole.code_all(prose(0, 1200));
        }
        whole.code_all(payload);
        ASSERT_LT(whole.out.size(), e.used + payload.size());
        bytes out;
        EXPECT_TRUE(e.code(payload, &out, 4096 - e.used)) << (warm ? "warm" : "fresh");
        EXPECT_EQ(bytes(e.frame, e.frame + e.used), whole.out) << (warm ? "warm" : "fresh");
    }
}

TEST(PredictorEncode, GivesUpOnlyWhereTheCodedFormCannotBeShorter) {
    // Random 7-bit bytes (text-like in their top bits, so coded rather than passed over) code
    // into about 9/8 of their length; a payload that ends in enough guessed bytes is still
    // coded. For each length of such a start followed by zeros, the payload is coded exactly
    // when the definition's form is shorter, and as the definition codes it.
    std::mt19937 rng(6);
    for (size_t zeros : {0, 8, 100, 140, 150, 160, 170, 200, 400}) {
        bytes payload = random_bytes(rng, 1000);
        for (auto &b : payload) b &= 0x7F;
        payload.resize(1000 + zeros, 0);
        encoder e;
        const snapshot before(e);
        reference_coder whole;
        whole.code_all(payload);
        bytes out;
        const bool coded = e.code(payload, &out, 4096);
        EXPECT_EQ(coded, whole.out.size() < payload.size()) << zeros << " zeros";
        if (coded) {
            EXPECT_EQ(out, whole.out) << zeros << " zeros";
        } else {
            EXPECT_TRUE(snapshot(e) == before) << zeros << " zeros";
        }
    }
}

TEST(PredictorEncode, PassesOverRandomPayloadsOnly) {
    // A payload whose start and middle both look random is carried raw without an attempt;
    // one that looks random in one place only, or whose bytes all differ but follow a rule,
    // is coded as the definition codes it.
    std::mt19937 rng(9);
    const auto random_then = [&](const bytes &rest) {
        bytes p = random_bytes(rng, 200);
        p.insert(p.end(), rest.begin(), rest.end());
        return p;
    };
    bytes counter;
    for (int i = 0; i < 6 * 256; ++i) counter.push_back(uint8_t(i));
    bytes text_then_random = prose(0, 800);
    const bytes tail = random_bytes(rng, 600);
    text_then_random.insert(text_then_random.end(), tail.begin(), tail.end());
    bytes every_third;
    for (size_t i = 0; i < 1400; ++i) every_third.push_back(uint8_t(i * 3 + 0x80));
    const struct {
        const char *name;
        bytes payload;
        bool coded;
    } cases[] = {
        {"random", random_bytes(rng, 1460), false},
        {"random, short", random_bytes(rng, 40), false},
        {"random then text", random_then(prose(0, 1200)), true},
        {"text then random", text_then_random, true},
        {"counter 0 to 255, six times", counter, true},
        {"steps of 3 from 0x80", every_third, true},
    };
    for (const auto &c : cases) {
        encoder e;
        const snapshot before(e);
        reference_coder whole;
        whole.code_all(c.payload);
        ASSERT_EQ(whole.out.size() < c.payload.size(), c.coded) << c.name;
        bytes out;
        EXPECT_EQ(e.code(c.payload, &out, 4096), c.coded) << c.name;
        if (c.coded) {
            EXPECT_EQ(out, whole.out) << c.name;
        } else {
            EXPECT_TRUE(snapshot(e) == before) << c.name;
        }
    }
}

TEST(PredictorEncode, LongPayloadTakenBackRestoresTheTable) {
    // Beyond its first bytes a payload is taken back from a copy of the table, not from the log
    // of its writes: after an undo, after running out of room, after the coded form could no
    // longer come out shorter.
    std::mt19937 rng(8);
    bytes text_then_random = prose(900, 100);
    const bytes tail = random_bytes(rng, 900);
    text_then_random.insert(text_then_random.end(), tail.begin(), tail.end());
    for (int how = 0; how < 3; ++how) {
        encoder e;
        e.coded(prose(0, 1200));
        const snapshot before(e);
        uint32_t len = 0;
        if (how == 0) {
            const bytes payload = prose(300, 600);
            ASSERT_TRUE(predictor_encode(&e.ps, payload.data(), uint32_t(payload.size()),
                                         e.frame + e.used, 4096 - e.used, &len));
            predictor_undo(&e.ps);
        } else if (how == 1) {
            const bytes payload = prose(300, 600);
            EXPECT_FALSE(predictor_encode(&e.ps, payload.data(), uint32_t(payload.size()),
                                          e.frame + e.used, 200, &len));
        } else {
            EXPECT_FALSE(predictor_encode(&e.ps, text_then_random.data(),
                                          uint32_t(text_then_random.size()), e.frame + e.used,
                                          4096 - e.used, &len));
        }
        EXPECT_TRUE(snapshot(e) == before) << "case " << how;
    }
}

}  // namespace

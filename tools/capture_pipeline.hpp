// SPDX-License-Identifier: BSD-3-Clause
// The two halves of `compress` and `decompress` between the capture reader and the writer:
// what is written for each framer decision, and how aggregate frames become packets again.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tools/capture.hpp"
#include "tools/framer.hpp"
#include "tools/receive_session.hpp"

// Where records go: `head` then `body` are the captured bytes.
class record_sink {
  public:
    virtual ~record_sink() = default;
    virtual void write(int64_t ts, std::span<const uint8_t> head, std::span<const uint8_t> body,
                       uint32_t orig_len) = 0;
};

class writer_sink final : public record_sink {
  public:
    explicit writer_sink(capture_writer &writer) : writer_(writer) {}
    void write(int64_t ts, std::span<const uint8_t> head, std::span<const uint8_t> body,
               uint32_t orig_len) override {
        writer_.write(ts, head, body, orig_len);
    }

  private:
    capture_writer &writer_;
};

// `compress` writes what the framer decides: frames, and every other record in its place. An
// Ethernet record is written as it was read; a record of another link (raw IP, cooked) as an
// Ethernet frame of the --dst/--src pair with the record's own Ethernet type.
class compress_output final : public framer_output {
  public:
    compress_output(record_sink &sink, const address_pair &unaddressed);

    void frame(int64_t ts, std::span<const uint8_t> frame, uint32_t packets) override;
    void pass_through(const framer_record &r) override;

    uint64_t frames = 0, aggregated = 0, passed = 0;

  private:
    record_sink &sink_;
    std::array<uint8_t, ETHERNET_HEADER> header_{};
};

// `decompress` hands each aggregate frame to the receive module, untagged, and writes every
// packet it delivers with the frame's VLAN tags; every other record is written as it was, and
// so is a frame of an aggregate type that passed the module's source checks but held no packet
// for it (a frame of another protocol that uses the type). A frame the source checks refuse
// (with a host address, one for another host) is dropped.
class decompress_run {
  public:
    decompress_run(record_sink &sink, const std::optional<mac_address> &host);

    // REQUIRES an Ethernet record.
    void push(const capture_record &rec);

    uint64_t frames = 0, delivered = 0, early = 0;
    uint64_t cut_frames = 0;      // aggregate frames captured shorter than they were
    uint64_t held_no_packet = 0;  // of an aggregate type, held no packet: written as they were

  private:
    record_sink &sink_;
    receive_session receiver_;
    std::vector<uint8_t> untagged_;
};

// True for the Ethernet types 0x9000, 0x9001 and 0x88B5.
bool is_aggregate_type(uint16_t ethertype);
// True when the Ethernet frame, after its tags, is of type 0x9000, 0x9001 or 0x88B5.
bool holds_aggregate(std::span<const uint8_t> frame);

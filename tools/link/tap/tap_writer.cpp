// SPDX-License-Identifier: BSD-3-Clause
#include "tools/link/tap/tap_writer.hpp"

#include <unistd.h>

using namespace aggr::platform;

const unsigned char *frame_of(const sk_buff *skb, size_t &len) {
    const unsigned char *frame = skb->mac_header ? skb->mac_header : skb->data;
    len = size_t(skb->tail - frame);
    return frame;
}

tap_writer::tap_writer(int tap_fd, bool offload, bool coalesce_udp, link_counts &figures)
    : tap_fd_(tap_fd),
      offload_(offload),
      figures_(figures),
      coalescer_(&tap_writer::write_iov, this, figures, coalesce_udp) {}

tap_writer::~tap_writer() {
    for (sk_buff *skb : written_) kfree_skb(skb);
}

bool tap_writer::write_iov(void *user, const iovec *iov, int count) {
    auto *self = static_cast<tap_writer *>(user);
    size_t want = 0;
    for (int i = 0; i < count; ++i) want += iov[i].iov_len;
    return ::writev(self->tap_fd_, iov, count) == ssize_t(want);
}

void tap_writer::write_plain(sk_buff *skb) {
    size_t len;
    const unsigned char *frame = frame_of(skb, len);
    if (::write(tap_fd_, frame, len) == ssize_t(len))
        figures_.packets_received++;
    else
        figures_.drop_tap_write++;
    kfree_skb(skb);
}

void tap_writer::write(sk_buff *skb) {
    if (!offload_) {
        write_plain(skb);
        return;
    }
    size_t len;
    const unsigned char *frame = frame_of(skb, len);
    // Read by the coalescer until its flush.
    coalescer_.add(frame, len);
    written_.push_back(skb);
}

void tap_writer::flush() {
    if (!offload_) return;
    coalescer_.flush();
    for (sk_buff *skb : written_) kfree_skb(skb);
    written_.clear();
}

void tap_writer::write_single(sk_buff *skb) {
    if (!offload_) {
        write_plain(skb);
        return;
    }
    size_t len;
    const unsigned char *frame = frame_of(skb, len);
    coalescer_.write_single(frame, len);
    kfree_skb(skb);
}

// SPDX-License-Identifier: BSD-3-Clause
#include "tools/link/report/link_figures.hpp"

// The two tallies are read separately, so a mean taken in mid-traffic is approximate; 3 packets
// that waited 6000 ns in all give 2.0.
double sojourn_mean_us(const link_figures &f) {
    const uint64_t n = f.read(&link_counts::sojourn_packets);
    return n == 0 ? 0.0 : double(f.read(&link_counts::sojourn_ns)) / double(n) / 1000;
}

uint64_t sojourn_p99_us(const link_figures &f) {
    uint64_t counts[SOJOURN_BUCKETS];
    for (unsigned b = 0; b < SOJOURN_BUCKETS; ++b) counts[b] = f.read(&link_counts::sojourn, b);
    return sojourn_percentile_us(counts, 0.99);
}

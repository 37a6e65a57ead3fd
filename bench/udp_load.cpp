// SPDX-License-Identifier: BSD-3-Clause
// Load for the link benchmark: sequence-numbered, time-stamped UDP datagrams over many flows,
// and a receiver that counts them, the ones that came out of order within their flow, and the
// one-way latency (sender and receiver share the host's monotonic clock).
//
//   udp_load send ADDR PORT SECONDS RATE PAYLOAD FLOWS [THREADS]   prints the datagrams sent
//   udp_load recv ADDR PORT IDLE_SECONDS [THREADS]    prints: received reordered p50_us p99_us
//
// ADDR is an IPv4 or an IPv6 address. RATE 0: as fast as the sockets take them. Each flow is one socket (its own source port);
// datagrams go round the flows in batches of sendmmsg. THREADS (default 1) lets more than one
// CPU offer and take the load: the sender's threads each own a share of the flows (a flow stays
// on one thread, so its sequence stays in order) and of the rate; the receiver's threads each
// serve a socket of a SO_REUSEPORT group, whose hash keeps a flow on one socket, so each thread
// counts the reordering of whole flows.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <span>
#include <thread>
#include <vector>

namespace {

constexpr int BATCH = 32;

struct stamp {
    uint32_t flow;
    uint32_t seq;
    uint64_t sent_ns;
};

// Payload bytes that no predictor can guess: a datagram's payload is what an application would
// send, not a run of one byte.
void fill_random(uint8_t *p, size_t n, uint64_t &state) {
    for (size_t i = 0; i < n; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        p[i] = uint8_t(state);
    }
}

uint64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}

// An IPv4 or IPv6 socket address.
struct udp_address {
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family() const { return ss.ss_family; }
    const sockaddr *get() const { return reinterpret_cast<const sockaddr *>(&ss); }
};

udp_address address(const char *addr, int port) {
    udp_address a;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&a.ss);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&a.ss);
    if (inet_pton(AF_INET, addr, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(uint16_t(port));
        a.len = sizeof *v4;
    } else if (inet_pton(AF_INET6, addr, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(uint16_t(port));
        a.len = sizeof *v6;
    } else {
        std::fprintf(stderr, "udp_load: bad address %s\n", addr);
        std::exit(2);
    }
    return a;
}

uint16_t port_of(const sockaddr_storage &ss) {
    return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6 &>(ss).sin6_port)
                                    : ntohs(reinterpret_cast<const sockaddr_in &>(ss).sin_port);
}

// One sending thread: its flows (numbered from first_flow) in turn, at its share of the rate.
uint64_t send_flows(std::span<const int> socks, uint32_t first_flow, double seconds, double rate,
                    size_t payload, uint64_t random_state) {
    std::vector<std::vector<uint8_t>> bufs(BATCH, std::vector<uint8_t>(payload, 'x'));
    std::vector<iovec> iov(BATCH);
    std::vector<mmsghdr> msgs(BATCH);
    std::vector<uint32_t> seq(socks.size(), 0);
    uint64_t start = now_ns(), end = start + uint64_t(seconds * 1e9), sent = 0;
    for (size_t f = 0;; f = (f + 1) % socks.size()) {
        uint64_t t = now_ns();
        if (t >= end) break;
        if (rate > 0) {
            // Paced: never ahead of the schedule by more than a batch.
            uint64_t due = start + uint64_t(double(sent) * 1e9 / rate);
            if (due > t) {
                timespec ts{0, long(std::min<uint64_t>(due - t, 1'000'000))};
                nanosleep(&ts, nullptr);
                continue;
            }
        }
        int n = BATCH;
        if (rate > 0) n = std::max(1, std::min(BATCH, int(rate / 20000)));
        for (int i = 0; i < n; ++i) {
            stamp st{first_flow + uint32_t(f), seq[f] + uint32_t(i), now_ns()};
            std::memcpy(bufs[size_t(i)].data(), &st, sizeof st);
            fill_random(bufs[size_t(i)].data() + sizeof st, payload - sizeof st, random_state);
            iov[size_t(i)] = {bufs[size_t(i)].data(), payload};
            msgs[size_t(i)] = {};
            msgs[size_t(i)].msg_hdr.msg_iov = &iov[size_t(i)];
            msgs[size_t(i)].msg_hdr.msg_iovlen = 1;
        }
        int got = ::sendmmsg(socks[f], msgs.data(), unsigned(n), 0);
        if (got > 0) {
            seq[f] += uint32_t(got);
            sent += uint64_t(got);
        } else if (rate == 0) {
            pollfd p{socks[f], POLLOUT, 0};
            ::poll(&p, 1, 1);
        }
    }
    return sent;
}

int send_load(const char *addr, int port, double seconds, double rate, size_t payload, int flows,
              int threads) {
    const udp_address to = address(addr, port);
    payload = std::max(payload, sizeof(stamp));
    threads = std::min(threads, flows);
    std::vector<int> socks;
    for (int i = 0; i < flows; ++i) {
        int s = ::socket(to.family(), SOCK_DGRAM | SOCK_NONBLOCK, 0);
        if (s < 0 || ::connect(s, to.get(), to.len) < 0) {
            std::perror("udp_load: socket");
            return 1;
        }
        socks.push_back(s);
    }
    std::vector<uint64_t> sent(size_t(threads), 0);
    std::vector<std::thread> senders;
    for (size_t k = 0; k < size_t(threads); ++k) {
        size_t first = k * socks.size() / sent.size(), last = (k + 1) * socks.size() / sent.size();
        senders.emplace_back([&, k, first, last] {
            sent[k] =
                send_flows(std::span(socks).subspan(first, last - first), uint32_t(first), seconds,
                           rate / double(threads), payload, 0x9e3779b97f4a7c15ull * (k + 1));
        });
    }
    uint64_t total = 0;
    for (size_t k = 0; k < senders.size(); ++k) {
        senders[k].join();
        total += sent[k];
    }
    std::printf("%llu\n", (unsigned long long)total);
    return 0;
}

// What one receiving thread counted.
struct receipts {
    uint64_t received = 0, reordered = 0;
    std::vector<uint32_t> latency_us;
};

// When the receivers stop: IDLE after the last datagram any thread took (0: none yet), or ten
// times that from the start when nothing comes.
struct idle_rule {
    std::atomic<uint64_t> last_ns{0};
    uint64_t start_ns, idle_ns;
};

void receive_socket(int s, idle_rule &idle, receipts &out) {
    std::vector<std::vector<uint8_t>> bufs(BATCH, std::vector<uint8_t>(2048));
    std::vector<iovec> iov(BATCH);
    std::vector<mmsghdr> msgs(BATCH);
    std::vector<sockaddr_storage> from(BATCH);
    // Keyed by source port and flow: each sending socket numbers its own datagrams.
    std::map<uint64_t, uint32_t> next_seq;
    uint64_t mine = 0, published = 0;
    for (;;) {
        uint64_t last = std::max(mine, idle.last_ns.load(std::memory_order_relaxed));
        uint64_t deadline = last ? last + idle.idle_ns : idle.start_ns + 10 * idle.idle_ns;
        uint64_t now = now_ns();
        if (now >= deadline) break;
        pollfd p{s, POLLIN, 0};
        if (::poll(&p, 1, int((deadline - now) / 1'000'000) + 1) <= 0) continue;
        for (int i = 0; i < BATCH; ++i) {
            iov[size_t(i)] = {bufs[size_t(i)].data(), bufs[size_t(i)].size()};
            msgs[size_t(i)] = {};
            msgs[size_t(i)].msg_hdr.msg_iov = &iov[size_t(i)];
            msgs[size_t(i)].msg_hdr.msg_iovlen = 1;
            msgs[size_t(i)].msg_hdr.msg_name = &from[size_t(i)];
            msgs[size_t(i)].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        }
        int n = ::recvmmsg(s, msgs.data(), BATCH, MSG_DONTWAIT, nullptr);
        uint64_t t = now_ns();
        if (n > 0) {
            mine = t;
            // The shared time at most once a millisecond: the threads do not fight over its
            // cache line for every batch.
            if (t - published >= 1'000'000) {
                idle.last_ns.store(t, std::memory_order_relaxed);
                published = t;
            }
        }
        for (int i = 0; i < n; ++i) {
            if (msgs[size_t(i)].msg_len < sizeof(stamp)) continue;
            stamp st;
            std::memcpy(&st, bufs[size_t(i)].data(), sizeof st);
            ++out.received;
            uint64_t key = uint64_t(port_of(from[size_t(i)])) << 32 | st.flow;
            auto [it, fresh] = next_seq.try_emplace(key, 0);
            if (!fresh && st.seq < it->second)
                ++out.reordered;
            else
                it->second = st.seq + 1;
            if (t > st.sent_ns) out.latency_us.push_back(uint32_t((t - st.sent_ns) / 1000));
        }
    }
}

int receive_load(const char *addr, int port, double idle_seconds, int threads) {
    const udp_address at = address(addr, port);
    std::vector<int> socks;
    for (int k = 0; k < threads; ++k) {
        int s = ::socket(at.family(), SOCK_DGRAM, 0);
        int rcvbuf = 8 << 20, one = 1;
        (void)::setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
        if (s < 0 || ::setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) < 0 ||
            ::bind(s, at.get(), at.len) < 0) {
            std::perror("udp_load: bind");
            return 1;
        }
        socks.push_back(s);
    }
    std::fprintf(stderr, "udp_load: listening\n");
    idle_rule idle;
    idle.start_ns = now_ns();
    idle.idle_ns = uint64_t(idle_seconds * 1e9);
    std::vector<receipts> got(socks.size());
    std::vector<std::thread> receivers;
    for (size_t k = 0; k < socks.size(); ++k)
        receivers.emplace_back([&, k] { receive_socket(socks[k], idle, got[k]); });
    receipts all;
    for (size_t k = 0; k < receivers.size(); ++k) {
        receivers[k].join();
        all.received += got[k].received;
        all.reordered += got[k].reordered;
        all.latency_us.insert(all.latency_us.end(), got[k].latency_us.begin(),
                              got[k].latency_us.end());
    }
    auto pct = [&](double q) -> unsigned {
        if (all.latency_us.empty()) return 0;
        size_t k = size_t(q * double(all.latency_us.size() - 1));
        std::nth_element(all.latency_us.begin(), all.latency_us.begin() + long(k),
                         all.latency_us.end());
        return all.latency_us[k];
    };
    unsigned p50 = pct(0.5), p99 = pct(0.99);
    std::printf("%llu %llu %u %u\n", (unsigned long long)all.received,
                (unsigned long long)all.reordered, p50, p99);
    return 0;
}

// THREADS, the optional last argument: at least one.
int threads_arg(int argc, char **argv, int at) {
    return at < argc ? std::max(1, std::atoi(argv[at])) : 1;
}

}  // namespace

int main(int argc, char **argv) {
    if ((argc == 8 || argc == 9) && std::strcmp(argv[1], "send") == 0)
        return send_load(argv[2], std::atoi(argv[3]), std::atof(argv[4]), std::atof(argv[5]),
                         size_t(std::atoi(argv[6])), std::max(1, std::atoi(argv[7])),
                         threads_arg(argc, argv, 8));
    if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "recv") == 0)
        return receive_load(argv[2], std::atoi(argv[3]), std::atof(argv[4]),
                            threads_arg(argc, argv, 5));
    std::fprintf(stderr,
                 "usage: udp_load send ADDR PORT SECONDS RATE PAYLOAD FLOWS [THREADS]\n"
                 "       udp_load recv ADDR PORT IDLE_SECONDS [THREADS]\n");
    return 2;
}

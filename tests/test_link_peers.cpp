// SPDX-License-Identifier: BSD-3-Clause
// The link's peers: which lists it takes, where a frame read from the tap goes, how the peers
// share the device, and a change of peers while frames are open.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "support/platform_fixture.hpp"
#include "support/record_builder.hpp"
#include "tools/link/peers.hpp"

using namespace aggr::platform;

namespace {

const mac_address OWN = {0x02, 0, 0, 0, 0, 0x0a};
const mac_address B = {0x02, 0, 0, 0, 0, 0x0b};
const mac_address C = {0x02, 0, 0, 0, 0, 0x0c};
const mac_address D = {0x02, 0, 0, 0, 0, 0x0d};
const mac_address BROADCAST = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const mac_address IPV6_ALL_NODES = {0x33, 0x33, 0, 0, 0, 0x01};

TEST(PeerList, ListsALinkCannotServeAreRefusedSayingWhy) {
    const std::vector<mac_address> too_many(MAX_PEERS + 1, B);
    std::vector<mac_address> most;
    for (size_t i = 0; i < MAX_PEERS; ++i) most.push_back({0x02, 0, 0, 0, 1, uint8_t(i)});
    struct {
        std::vector<mac_address> peers;
        const char *problem;  // "" for none
    } cases[] = {
        {{B}, ""},
        {{B, C, D}, ""},
        {most, ""},
        {{}, "no peer: give the other hosts' addresses with --peer"},
        {too_many, "65 peers, more than a link takes (64)"},
        {{B, C, B}, "--peer 02:00:00:00:00:0b is given twice"},
        {{B, OWN}, "--peer 02:00:00:00:00:0a is the address of eth1 itself"},
        {{BROADCAST}, "--peer ff:ff:ff:ff:ff:ff is a group (broadcast or multicast) address"},
        {{C, IPV6_ALL_NODES}, "--peer 33:33:00:00:00:01 is a group (broadcast or multicast)"},
        {{{0, 0, 0, 0, 0, 0}}, "--peer 00:00:00:00:00:00 is the all-zero address"},
    };
    for (const auto &c : cases) {
        const std::string got = peer_list_problem(c.peers, OWN, "eth1");
        if (*c.problem == '\0')
            EXPECT_EQ(got, "") << c.peers.size() << " peers";
        else
            EXPECT_EQ(got.rfind(c.problem, 0), 0u) << got;
    }
    EXPECT_EQ(peer_list_problem({B, OWN}), "") << "the device's address is not known yet";

    struct {
        size_t peers, routes;
        bool ipv4_only;
        const char *problem;
    } setups[] = {
        {1, 3, true, ""},
        {2, 0, false, ""},
        {2, 1, false, "--route with 2 peers: a route through the tap would name none of them"},
        {3, 0, true, "--ipv4-only with 3 peers"},
    };
    for (const auto &s : setups) {
        const std::string got = peer_setup_problem(s.peers, s.routes, s.ipv4_only);
        if (*s.problem == '\0')
            EXPECT_EQ(got, "") << s.peers << " peers, " << s.routes << " routes";
        else
            EXPECT_EQ(got.rfind(s.problem, 0), 0u) << got;
    }
}

// The peers' senders of one lane over a device that takes `room` frames, then is busy; each
// sender holds up to 1500 record bytes a frame, in plain frames.
struct peers_rig {
    link_counts figures;
    std::map<mac_address, std::unique_ptr<peer_figures>> peer_counts;
    std::vector<bytes> frames;  // what the device took
    size_t room = 1000;
    uint32_t max_size = 1500;
    std::unique_ptr<peer_senders> senders;

    explicit peers_rig(const std::vector<mac_address> &peers, uint32_t size = 1500,
                       bool without_arp = false)
        : max_size(size) {
        senders = std::make_unique<peer_senders>(maker(), refs(peers), figures, without_arp);
    }
    // A rig whose senders serve `peers` as the link has them.
    explicit peers_rig(const std::vector<peer_ref> &peers) {
        senders = std::make_unique<peer_senders>(maker(), peers, figures);
    }
    peer_senders::make_sender maker() {
        return [this](const peer_ref &p) {
            auto s = std::make_unique<link_sender>(
                COMPR_NONE, max_size, OWN.data(), p.mac.data(),
                [this](const uint8_t *f, size_t n) {
                    if (room == 0) return send_status::busy;
                    --room;
                    frames.emplace_back(f, f + n);
                    return send_status::sent;
                },
                figures);
            s->count_for_peer(p.figures->at(0));
            return s;
        };
    }
    std::vector<peer_ref> refs(const std::vector<mac_address> &peers) {
        std::vector<peer_ref> out;
        for (const mac_address &p : peers) {
            auto &counts = peer_counts[p];
            if (!counts) counts = std::make_unique<peer_figures>();
            out.push_back({p, counts.get()});
        }
        return out;
    }
    // A 100-byte UDP packet as the tap hands it over, addressed to `to`.
    bool add(const mac_address &to, uint16_t id) {
        const bytes packet = make_valid_packet(IPPROTO_UDP_NUM, 100, 5, id);
        bytes f(ETH_HLEN + packet.size());
        std::memcpy(f.data(), to.data(), ETH_ALEN);
        std::memcpy(f.data() + ETH_ALEN, OWN.data(), ETH_ALEN);
        f[12] = 0x08;
        std::memcpy(f.data() + ETH_HLEN, packet.data(), packet.size());
        return senders->add_frame(f.data(), f.size());
    }
    // The frames the device took for peer, each as its packets' IP ids.
    std::vector<std::vector<uint16_t>> taken_by(const mac_address &peer) const {
        std::vector<std::vector<uint16_t>> out;
        for (const bytes &f : frames) {
            if (std::memcmp(f.data(), peer.data(), ETH_ALEN) != 0) continue;
            EXPECT_EQ(std::memcmp(f.data() + ETH_ALEN, OWN.data(), ETH_ALEN), 0);
            std::vector<uint16_t> ids;
            for (size_t at = ETH_HLEN; at + 20 <= f.size(); at += load_be16(f.data() + at + 2))
                ids.push_back(load_be16(f.data() + at + 4));
            out.push_back(ids);
        }
        return out;
    }
};

using ids = std::vector<std::vector<uint16_t>>;

TEST(PeerSenders, FramesGoByDestinationAndGroupFramesToEveryPeerInUnicast) {
    platform_recorder rec;
    peers_rig rig({B, C});
    EXPECT_TRUE(rig.add(B, 1));
    EXPECT_TRUE(rig.add(C, 2));
    EXPECT_TRUE(rig.add(BROADCAST, 3));
    EXPECT_TRUE(rig.add(IPV6_ALL_NODES, 4));
    EXPECT_TRUE(rig.add(D, 5)) << "taken, to be dropped";
    EXPECT_TRUE(rig.add(OWN, 6)) << "taken, to be dropped";
    EXPECT_EQ(rig.senders->pending(), 6u);
    rig.senders->flush();
    EXPECT_EQ(rig.senders->pending(), 0u);
    EXPECT_EQ(rig.senders->closed(), 2u);
    EXPECT_EQ(rig.frames.size(), 2u) << "one frame for each peer";
    EXPECT_EQ(rig.taken_by(B), (ids{{1, 3, 4}}));
    EXPECT_EQ(rig.taken_by(C), (ids{{2, 3, 4}}));
    EXPECT_EQ(rig.figures.drop_no_such_peer, 2u);
    EXPECT_EQ(rig.figures.packets_sent, 6u);
    EXPECT_EQ(rig.peer_counts[B]->read(&peer_counts::packets_sent), 3u);
    EXPECT_EQ(rig.peer_counts[C]->read(&peer_counts::frames_sent), 1u);

    // Without ARP the host's frames name no neighbour: all go to the one peer.
    peers_rig no_arp({B}, 1500, true);
    EXPECT_TRUE(no_arp.add(OWN, 1));
    EXPECT_TRUE(no_arp.add(BROADCAST, 2));
    no_arp.senders->flush();
    EXPECT_EQ(no_arp.taken_by(B), (ids{{1, 2}}));
    EXPECT_EQ(no_arp.figures.drop_no_such_peer, 0u);
}

// Every peer has frames ready whenever the device has room for one more: the room goes to the
// peers in turn, however many frames the busiest one has.
TEST(PeerSenders, TheDeviceGoesToThePeersInTurn) {
    platform_recorder rec;
    peers_rig rig({B, C, D}, 150);  // one packet a frame
    rig.room = 0;
    uint16_t id = 0;
    for (int turn = 0; turn < 30; ++turn) {
        // B always has more than it can queue; C and D one packet a turn.
        while (rig.add(B, ++id)) {
        }
        rig.add(C, ++id);
        rig.add(D, ++id);
        EXPECT_TRUE(rig.senders->waiting());
        rig.room = 1;
        rig.senders->push();
        ASSERT_EQ(rig.room, 0u) << "the device's room is used";
    }
    const size_t b = rig.taken_by(B).size(), c = rig.taken_by(C).size(), d = rig.taken_by(D).size();
    EXPECT_EQ(b + c + d, 30u);
    for (size_t n : {b, c, d}) EXPECT_EQ(n, 10u) << "B " << b << ", C " << c << ", D " << d;
}

TEST(PeerSenders, AChangeKeepsTheKeptPeersFramesAndSendsTheRemovedOnes) {
    platform_recorder rec;
    peers_rig rig({B, C});
    EXPECT_TRUE(rig.add(B, 1));
    EXPECT_TRUE(rig.add(C, 2));
    peer_figures *b_counts = rig.peer_counts[B].get();
    const uint64_t change = rig.senders->post(rig.refs({D, B}));
    EXPECT_LT(rig.senders->applied(), change) << "made only by the lane's thread";
    rig.senders->apply_posted();
    EXPECT_EQ(rig.senders->applied(), change);
    EXPECT_EQ(rig.senders->peers(), (std::vector<mac_address>{D, B}));
    EXPECT_EQ(rig.taken_by(C), (ids{{2}})) << "the removed peer's open frame went out";
    EXPECT_EQ(rig.senders->closed(), 1u) << "frames closed stay counted with their peer gone";
    EXPECT_TRUE(rig.add(B, 3));
    EXPECT_TRUE(rig.add(D, 4));
    EXPECT_TRUE(rig.add(C, 5)) << "taken, to be dropped";
    rig.senders->flush();
    EXPECT_EQ(rig.taken_by(B), (ids{{1, 3}})) << "B's open frame lived through the change";
    EXPECT_EQ(rig.taken_by(D), (ids{{4}}));
    EXPECT_EQ(rig.taken_by(C), (ids{{2}}));
    EXPECT_EQ(rig.figures.drop_no_such_peer, 1u);
    EXPECT_EQ(b_counts->read(&peer_counts::packets_sent), 2u);
}

// A group frame that one peer's sender took and another's refused goes on from the one that
// refused it; a change waits until it has gone to all.
TEST(PeerSenders, AGroupFrameHalfHandedOutGoesOnceToEachPeerBeforeAChange) {
    platform_recorder rec;
    peers_rig rig({B, C}, 150);
    rig.room = 0;
    EXPECT_TRUE(rig.add(C, 1));
    EXPECT_TRUE(rig.add(C, 2)) << "the first frame closes and waits";
    EXPECT_FALSE(rig.add(BROADCAST, 3)) << "B took it, C is full";
    const uint64_t change = rig.senders->post(rig.refs({B}));
    rig.senders->apply_posted();
    EXPECT_LT(rig.senders->applied(), change);
    rig.room = 100;
    EXPECT_TRUE(rig.senders->push());
    EXPECT_TRUE(rig.add(BROADCAST, 3));
    rig.senders->apply_posted();
    EXPECT_EQ(rig.senders->applied(), change);
    rig.senders->flush();
    EXPECT_EQ(rig.taken_by(B), (ids{{3}}));
    EXPECT_EQ(rig.taken_by(C), (ids{{1}, {2}, {3}}));
}

std::vector<mac_address> addresses(const std::vector<peer_ref> &peers) {
    std::vector<mac_address> out;
    for (const peer_ref &p : peers) out.push_back(p.mac);
    return out;
}

// A change reaches the lanes, the receive threads' list and the filter, or, refused, none.
TEST(PeerBook, AChangeReachesEveryHalfOrNone) {
    platform_recorder rec;
    peer_book book({B, C}, OWN, "eth1", "aggr0", "/nonexistent/aggr", 0, false);
    peers_rig lane(book.list());
    lane.senders->apply_posted();  // the lane is this thread's
    int refreshed = 0;
    bool filter_refuses = false;
    book.attach({{lane.senders.get(), -1}}, [&] {
        ++refreshed;
        if (filter_refuses) throw std::runtime_error("filter refused");
    });
    const peer_figures *c_figures = book.list()[1].figures;
    EXPECT_TRUE(lane.add(C, 1));

    EXPECT_EQ(book.apply_peers({C, D}), "");
    EXPECT_EQ(lane.senders->peers(), (std::vector<mac_address>{C, D}));
    EXPECT_EQ(addresses(book.list()), (std::vector<mac_address>{C, D}));
    EXPECT_EQ(book.snapshots().addresses(), (std::vector<mac_address>{C, D}));
    EXPECT_EQ(book.list()[0].figures, c_figures) << "a peer kept keeps its figures";
    EXPECT_EQ(refreshed, 1);
    EXPECT_EQ(lane.senders->pending(), 1u) << "and its open frame";

    EXPECT_EQ(
        book.apply_peers({C, OWN}).rfind("--peer 02:00:00:00:00:0a is the address of eth1", 0), 0u);
    EXPECT_EQ(book.apply_peers({}).rfind("no peer", 0), 0u);
    EXPECT_EQ(refreshed, 1) << "a refused list reaches nothing";

    filter_refuses = true;
    EXPECT_EQ(book.apply_peers({B}), "filter refused");
    filter_refuses = false;
    EXPECT_EQ(lane.senders->peers(), (std::vector<mac_address>{C, D}));
    EXPECT_EQ(book.snapshots().addresses(), (std::vector<mac_address>{C, D}));
    EXPECT_EQ(addresses(book.list()), (std::vector<mac_address>{C, D}));
    ASSERT_EQ(book.figures().size(), 2u);
    EXPECT_EQ(book.figures()[1].first, "02:00:00:00:00:0d");
}

TEST(PeerSnapshots, AListHeldStaysWhilePublishedOnesReplaceIt) {
    peer_figures f;
    peer_snapshots snapshots({{B, &f}});
    const std::vector<peer_ref> &held = snapshots.hold();
    snapshots.publish({{C, &f}});
    snapshots.publish({{C, &f}, {D, &f}});
    // Read after two publications: a list freed too soon shows here (under the sanitizers).
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].mac, B);
    EXPECT_EQ(find_peer(snapshots.hold(), D.data()), 1);
    EXPECT_EQ(find_peer(snapshots.hold(), B.data()), -1);
    snapshots.publish({{B, &f}});
    EXPECT_EQ(snapshots.addresses(), (std::vector<mac_address>{B}));

    // A reader reading what it holds while lists are published: one freed under it shows under
    // the sanitizers.
    std::atomic<bool> done{false};
    std::thread reader([&] {
        unsigned sum = 0;
        while (!done.load())
            for (const peer_ref &p : snapshots.hold()) sum += p.mac[5];
        (void)sum;
    });
    for (uint8_t i = 0; i < 200; ++i)
        for (int k = 0; k < 10; ++k) snapshots.publish({{B, &f}, {{0x02, 0, 0, 0, 1, i}, &f}});
    done = true;
    reader.join();
    EXPECT_EQ(find_peer(snapshots.hold(), mac_address{0x02, 0, 0, 0, 1, 199}.data()), 1);
}

}  // namespace

/*
 * Drives Outbox with explicit millisecond times. It covers one-at-a-time sending per peer, backoff
 * and sightings, and expiry around the message in flight.
 */
#include "orvi-node/src/node/outbox.hpp"

#include <gtest/gtest.h>

namespace orvi {
namespace {

using namespace std::chrono_literals;

// Attempts start at 0, so every count checked below comes from take_due.
OutboxEntry entry(std::int64_t seq, std::string peer, std::int64_t written = 0) {
    return OutboxEntry{seq, "id" + std::to_string(seq), std::move(peer), "text", written, 0};
}

std::vector<std::int64_t> seqs(const std::vector<OutboxEntry>& es) {
    std::vector<std::int64_t> out;
    for (const auto& e : es) out.push_back(e.seq);
    return out;
}

TEST(Outbox, OnePerPeerInFlightInOrder) {
    Outbox box;
    box.add(entry(1, "a"), 0);
    box.add(entry(2, "a"), 0);
    box.add(entry(3, "b"), 0);
    // The heads of a and b go out together, and 2 waits behind 1.
    EXPECT_EQ(seqs(box.take_due(0)), (std::vector<std::int64_t>{1, 3}));
    EXPECT_TRUE(box.take_due(0).empty());  // both heads are on the wire
    auto done = box.acknowledged(1, 10);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->attempts, 1);
    EXPECT_EQ(seqs(box.take_due(10)), (std::vector<std::int64_t>{2}));
    EXPECT_FALSE(box.acknowledged(99, 10));  // unknown: nothing happens
    EXPECT_EQ(box.size(), 2u);
}

TEST(Outbox, FailuresBackOffAndASightingRetriesAtOnce) {
    Outbox box(OutboxSettings{5s, 40s, 24h});
    struct Step {
        int attempts;
        std::chrono::milliseconds delay;
    };
    // With 5 s first and 40 s max the delays run 5, 10, 20 and 40 s, then stay at 40 s.
    for (const Step& s : {Step{1, 5s}, Step{2, 10s}, Step{3, 20s}, Step{4, 40s}, Step{5, 40s}, Step{30, 40s}}) {
        EXPECT_EQ(box.backoff(s.attempts), s.delay) << s.attempts;
    }
    box.add(entry(1, "a"), 0);
    box.add(entry(2, "a"), 0);
    ASSERT_EQ(box.take_due(0).size(), 1u);
    box.failed(1, 1000);
    EXPECT_TRUE(box.is_waiting("a", 1000));
    // Failed at 1000 after one attempt, so the next try is 1000 + 5000.
    EXPECT_EQ(box.wake_at(), 6000);
    EXPECT_TRUE(box.take_due(5999).empty());
    ASSERT_EQ(seqs(box.take_due(6000)), std::vector<std::int64_t>{1});  // the head again, not 2
    box.failed(1, 6000);
    // After the second attempt the next try is 6000 + 10000.
    EXPECT_EQ(box.wake_at(), 16000);
    box.peer_seen("a", 7000);
    EXPECT_EQ(seqs(box.take_due(7000)), std::vector<std::int64_t>{1});
    // Three take_due calls on the same head make three attempts.
    EXPECT_EQ(box.of("a").front().attempts, 3);
    // Seen while in flight: nothing changes.
    box.peer_seen("a", 7001);
    EXPECT_TRUE(box.take_due(7001).empty());
}

TEST(Outbox, OldMessagesExpireButNotWhileInFlight) {
    Outbox box(OutboxSettings{5s, 10min, 100s});
    box.add(entry(1, "a", 0), 0);
    box.add(entry(2, "a", 50'000), 50'000);
    box.add(entry(3, "b", 0), 0);
    ASSERT_EQ(box.take_due(0).size(), 2u);
    box.failed(3, 1000);
    // 1 is in flight at the expiry: its answer decides. 3 waits: gone.
    EXPECT_EQ(seqs(box.expire(100'000)), std::vector<std::int64_t>{3});
    // 1 fails after its written time plus 100 s has passed, so the next expire removes it.
    box.failed(1, 100'001);
    EXPECT_EQ(seqs(box.expire(100'001)), std::vector<std::int64_t>{1});
    // The queue's next try, 100'001 + 5 s from 1's failure, carries over to 2.
    EXPECT_EQ(box.wake_at(), 105'001);  // 2's retry comes before its expiry
    // 2 was written at 50'000, so it expires at 150'000.
    EXPECT_EQ(seqs(box.expire(150'000)), std::vector<std::int64_t>{2});
    EXPECT_TRUE(box.empty());
    EXPECT_FALSE(box.wake_at());
}

}  // namespace
}  // namespace orvi

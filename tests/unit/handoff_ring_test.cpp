// The mixer's hand-off ring: capacity, visibility at publish, order across
// wrap-around, and a producer and a consumer on two threads (run under
// ThreadSanitizer in CI).
#include "handoff_ring.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace {

using sytone::detail::handoff_ring;

TEST(HandoffRing, HoldsCapacityItemsSeenAtPublishInOrder) {
    for (const size_t capacity : {1u, 3u, 8u}) {
        SCOPED_TRACE(capacity);
        handoff_ring<int> ring(capacity);
        int next_in = 0, next_out = 0;
        // Rounds of different lengths, so the indices wrap at every place.
        for (size_t round = 0; round < 5 * capacity; ++round) {
            const size_t count = round % capacity + 1;
            for (size_t i = 0; i < count; ++i) ASSERT_TRUE(ring.push(next_in++));
            int item = -1;
            EXPECT_FALSE(ring.pop(item)) << "seen before publish";
            ring.publish();
            for (size_t i = 0; i < count; ++i) {
                ASSERT_TRUE(ring.pop(item));
                EXPECT_EQ(item, next_out++);
            }
            EXPECT_FALSE(ring.pop(item));
        }
        // Full at capacity, pushed or published: one taken makes room for one.
        for (size_t i = 0; i < capacity; ++i) ASSERT_TRUE(ring.push(next_in++));
        EXPECT_FALSE(ring.push(-1));
        ring.publish();
        EXPECT_FALSE(ring.push(-1));
        int item = -1;
        ASSERT_TRUE(ring.pop(item));
        EXPECT_EQ(item, next_out++);
        EXPECT_TRUE(ring.push(next_in++));
        EXPECT_FALSE(ring.push(-1));
    }
}

TEST(HandoffRing, TwoThreadsLoseNothingAndKeepOrder) {
    constexpr uint64_t items = 200000;
    handoff_ring<uint64_t> ring(16);
    std::thread producer([&ring] {
        for (uint64_t i = 0; i < items;) {
            if (ring.push(i)) {
                ++i;
                if (i % 5 == 0) ring.publish();
            } else {
                ring.publish();
                std::this_thread::yield();
            }
        }
        ring.publish();
    });
    std::vector<uint64_t> wrong;
    for (uint64_t expected = 0; expected < items;) {
        uint64_t item = 0;
        if (!ring.pop(item)) {
            std::this_thread::yield();
            continue;
        }
        if (item != expected && wrong.size() < 10) wrong.push_back(item);
        expected = item + 1;
    }
    producer.join();
    EXPECT_TRUE(wrong.empty()) << "first out of order: " << wrong.front();
}

}  // namespace

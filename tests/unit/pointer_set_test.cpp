// The scheduler's flat pointer set against std::set, through growth,
// shrinking and removals that wrap around the table.
#include "pointer_set.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace {

TEST(PointerSet, AgreesWithStdSet) {
    sytone::detail::pointer_set set;
    std::set<const void *> model;
    std::mt19937_64 random(7);
    static char arena[1 << 16];
    for (int round = 0; round < 200000; ++round) {
        // A small pool of addresses so that inserts, repeats and removals mix.
        const void *p = arena + 16 * (random() % 3000);
        const int action = static_cast<int>(random() % (round < 100000 ? 3 : 5));   // later: mostly removals
        if (action == 0) {
            EXPECT_EQ(set.insert(p), model.insert(p).second);
        } else if (action == 1) {
            EXPECT_EQ(set.contains(p), model.count(p) == 1);
        } else {
            set.erase(p);
            model.erase(p);
        }
        ASSERT_EQ(set.size(), model.size());
    }
    for (const void *p : model) EXPECT_TRUE(set.contains(p));
    EXPECT_FALSE(set.contains(nullptr));
    EXPECT_FALSE(set.insert(nullptr));
}

}  // namespace

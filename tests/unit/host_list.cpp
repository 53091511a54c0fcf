// A list of the host's own, linked into a test executable ahead of the
// project's: the library must use it, and must rely on nothing but its
// contract. Unlike the project's list it is a ring, and a dropped element's
// links are cleared, so a removed element reaches nothing.
#include <gtest/gtest.h>

#include "scheduler_support.h"

namespace {

struct ring_node {
    ring_node *next;
    ring_node *prev;
};

int appends = 0;

}  // namespace

extern "C" void *LN_append(void *element, void *new_element) noexcept {
    ++appends;
    auto *added = static_cast<ring_node *>(new_element);
    auto *member = static_cast<ring_node *>(element);
    if (member == nullptr || member->next == nullptr) {
        // A list by itself (a lone or removed element stays out of it).
        added->next = added->prev = added;
        if (member != nullptr) {   // a lone element: join it
            member->next = member->prev = added;
            added->next = added->prev = member;
        }
        return added;
    }
    added->next = member->next;
    added->prev = member;
    member->next->prev = added;
    member->next = added;
    return added;
}

extern "C" void LN_iterate(void *element, void *context, void (*function)(void *, void *)) noexcept {
    auto *start = static_cast<ring_node *>(element);
    if (start == nullptr) return;
    if (start->next == nullptr) {   // a removed or never-linked element
        function(start, context);
        return;
    }
    size_t count = 1;
    for (ring_node *n = start->next; n != start; n = n->next) ++count;
    ring_node *n = start;
    for (size_t i = 0; i < count; ++i) {
        ring_node *next = n->next;
        function(n, context);
        n = next;
    }
}

extern "C" int LN_drop(void *element) noexcept {
    auto *n = static_cast<ring_node *>(element);
    const bool alone = n->next == nullptr || n->next == n;
    if (!alone) {
        n->prev->next = n->next;
        n->next->prev = n->prev;
    }
    n->next = n->prev = nullptr;
    return alone ? -1 : 0;
}

namespace {

TEST(HostList, IsTheListTheLibraryUses) {
    reset_queue();
    const int before = appends;
    SY_enqueue_tone(SY_sine_wave_generator, 44100, 1, 440, far_future());
    EXPECT_EQ(appends, before + 1);
    reset_queue();
}

}  // namespace

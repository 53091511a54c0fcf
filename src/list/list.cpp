// An intrusive doubly linked list over the first two fields of each element.
// The list is linear: its ends have null links, and any element reaches both.
#include "LN_functions.h"
#include "export.h"

namespace {

struct node {
    node *next;
    node *prev;
};

node *as_node(void *element) { return static_cast<node *>(element); }

}  // namespace

extern "C" {

SYTONE_EXPORT void *LN_append(void *element, void *new_element) noexcept {
    node *added = as_node(new_element);
    if (added == nullptr) return nullptr;
    added->next = nullptr;
    added->prev = nullptr;
    node *tail = as_node(element);
    if (tail == nullptr) return added;
    while (tail->next != nullptr) tail = tail->next;
    tail->next = added;
    added->prev = tail;
    return added;
}

SYTONE_EXPORT void LN_iterate(void *element, void *context,
                              void (*function)(void *, void *)) noexcept {
    node *n = as_node(element);
    if (n == nullptr || function == nullptr) return;
    while (n->prev != nullptr) n = n->prev;
    // The next link is read before the call, so the function may drop the
    // element it is given.
    while (n != nullptr) {
        node *next = n->next;
        function(n, context);
        n = next;
    }
}

SYTONE_EXPORT int LN_drop(void *element) noexcept {
    node *n = as_node(element);
    if (n == nullptr) return -1;
    node *next = n->next;
    node *prev = n->prev;
    if (next != nullptr) next->prev = prev;
    if (prev != nullptr) prev->next = next;
    n->next = nullptr;
    n->prev = nullptr;
    return (next == nullptr && prev == nullptr) ? -1 : 0;
}

}  // extern "C"

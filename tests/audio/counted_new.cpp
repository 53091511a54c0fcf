// Counts the bytes held through C++'s operator new, and the calls to it
// made off the tests' thread. The library allocates only that way, while
// PortAudio, ALSA and the sound servers' clients below it allocate with
// malloc: the bytes are what the library and the test keep, whatever the
// route to the sound server keeps of its own. Under a sanitizer, which
// brings its own operator new, nothing is counted.
#include "fixture.h"

#ifdef SYTONE_SANITIZED

namespace sytone::test {
std::ptrdiff_t cpp_heap_in_use() { return 0; }
long cpp_heap_calls_off_the_test_thread() { return 0; }
}  // namespace sytone::test

#else

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::ptrdiff_t> held{0};

// Calls on other threads than the one the tests run on: the library's
// audio callbacks run on PortAudio's threads and allocate nothing, and
// nothing else there is C++ but the library's one probe whether real-time
// scheduling is allowed (a std::thread, at the first open). Before the
// test's thread is noted, in the static initialisation, no other runs.
std::atomic<long> off_thread{0};
std::atomic<bool> test_thread_known{false};
pthread_t test_thread;
[[maybe_unused]] const bool test_thread_noted = [] {
    test_thread = pthread_self();
    test_thread_known.store(true);
    return true;
}();

void count_call() noexcept {
    if (test_thread_known.load(std::memory_order_relaxed) && pthread_equal(pthread_self(), test_thread) == 0) {
        off_thread.fetch_add(1, std::memory_order_relaxed);
    }
}

void *taken(void *p) noexcept {
    count_call();
    if (p != nullptr) held.fetch_add(static_cast<std::ptrdiff_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    return p;
}

void *take(std::size_t size) noexcept { return taken(std::malloc(size == 0 ? 1 : size)); }

void *take_aligned(std::size_t size, std::align_val_t alignment) noexcept {
    void *p = nullptr;
    const std::size_t a = std::max(static_cast<std::size_t>(alignment), sizeof(void *));
    return taken(posix_memalign(&p, a, size == 0 ? 1 : size) == 0 ? p : nullptr);
}

void give_back(void *p) noexcept {
    if (p == nullptr) return;
    count_call();
    held.fetch_sub(static_cast<std::ptrdiff_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}

}  // namespace

namespace sytone::test {
std::ptrdiff_t cpp_heap_in_use() { return held.load(std::memory_order_relaxed); }
long cpp_heap_calls_off_the_test_thread() { return off_thread.load(std::memory_order_relaxed); }
}  // namespace sytone::test

void *operator new(std::size_t size) {
    if (void *p = take(size)) return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t size) { return operator new(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept { return take(size); }
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept { return take(size); }
void *operator new(std::size_t size, std::align_val_t alignment) {
    if (void *p = take_aligned(size, alignment)) return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t size, std::align_val_t alignment) { return operator new(size, alignment); }
void *operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t &) noexcept {
    return take_aligned(size, alignment);
}
void *operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t &) noexcept {
    return take_aligned(size, alignment);
}

void operator delete(void *p) noexcept { give_back(p); }
void operator delete[](void *p) noexcept { give_back(p); }
void operator delete(void *p, std::size_t) noexcept { give_back(p); }
void operator delete[](void *p, std::size_t) noexcept { give_back(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { give_back(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { give_back(p); }
void operator delete(void *p, std::align_val_t) noexcept { give_back(p); }
void operator delete[](void *p, std::align_val_t) noexcept { give_back(p); }
void operator delete(void *p, std::size_t, std::align_val_t) noexcept { give_back(p); }
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept { give_back(p); }
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept { give_back(p); }
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept { give_back(p); }

#endif

// The lock-free hand-off between the host's thread and an audio callback.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace sytone::detail {

// A single-producer, single-consumer ring of fixed capacity, allocated by
// its constructor: neither side allocates, locks or blocks afterwards. Items
// pushed become visible to the consumer together, at publish. push and
// publish on the producer's thread only, pop on the consumer's only.
template <typename T>
class handoff_ring {
public:
    explicit handoff_ring(size_t capacity) : items_(new T[capacity]), capacity_(capacity) {}

    // Producer.
    bool push(const T &item) {
        if (pending_ - head_.load(std::memory_order_acquire) >= capacity_) return false;
        items_[pending_ % capacity_] = item;
        ++pending_;
        return true;
    }
    void publish() { tail_.store(pending_, std::memory_order_release); }

    // Consumer.
    bool pop(T &item) {
        const size_t head = head_.load(std::memory_order_relaxed);
        if (head == tail_.load(std::memory_order_acquire)) return false;
        item = items_[head % capacity_];
        head_.store(head + 1, std::memory_order_release);
        return true;
    }

private:
    std::unique_ptr<T[]> items_;
    const size_t capacity_;
    size_t pending_ = 0;   // the producer's own: pushed, maybe not yet published
    alignas(64) std::atomic<size_t> tail_{0};   // published by the producer
    alignas(64) std::atomic<size_t> head_{0};   // taken by the consumer
};

}  // namespace sytone::detail

// Values shared between the host's thread and the audio threads are read and
// written whole, without order: relaxed atomic access to plain fields.
#pragma once

#include <atomic>

namespace sytone::detail {

template <typename T>
T load_relaxed(T &value) {
    return std::atomic_ref<T>(value).load(std::memory_order_relaxed);
}

template <typename T>
void store_relaxed(T &value, T v) {
    std::atomic_ref<T>(value).store(v, std::memory_order_relaxed);
}

}  // namespace sytone::detail

// A set of pointers in one flat table (open addressing, linear probing):
// 16 bytes or less per member, where a node-based set costs about 40.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sytone::detail {

class pointer_set {
public:
    bool contains(const void *p) const {
        if (slots_.empty() || p == nullptr) return false;
        for (size_t i = home(p);; i = next(i)) {
            if (slots_[i] == p) return true;
            if (slots_[i] == nullptr) return false;
        }
    }

    // False if p was a member already.
    bool insert(const void *p) {
        if (p == nullptr || contains(p)) return false;
        if (2 * (size_ + 1) > slots_.size()) resize(slots_.empty() ? 16 : 2 * slots_.size());
        place(p);
        ++size_;
        return true;
    }

    void erase(const void *p) {
        if (slots_.empty() || p == nullptr) return;
        size_t i = home(p);
        while (slots_[i] != p) {
            if (slots_[i] == nullptr) return;
            i = next(i);
        }
        // Shift later members of the probe run back into the gap, so that
        // lookups never need markers for removed members.
        for (size_t j = next(i);; j = next(j)) {
            const void *q = slots_[j];
            if (q == nullptr) break;
            const size_t h = home(q);
            if ((j > i && (h <= i || h > j)) || (j < i && h <= i && h > j)) {
                slots_[i] = q;
                i = j;
            }
        }
        slots_[i] = nullptr;
        --size_;
        if (slots_.size() > 16 && 8 * size_ < slots_.size()) resize(slots_.size() / 2);
    }

    size_t size() const { return size_; }

private:
    size_t home(const void *p) const {
        const auto bits = reinterpret_cast<std::uintptr_t>(p) >> 4;
        return static_cast<size_t>(bits * 0x9E3779B97F4A7C15ull) & (slots_.size() - 1);
    }
    size_t next(size_t i) const { return (i + 1) & (slots_.size() - 1); }

    void place(const void *p) {
        size_t i = home(p);
        while (slots_[i] != nullptr) i = next(i);
        slots_[i] = p;
    }

    void resize(size_t capacity) {
        std::vector<const void *> old(capacity, nullptr);
        old.swap(slots_);
        for (const void *p : old) {
            if (p != nullptr) place(p);
        }
        if (slots_.capacity() > capacity) slots_.shrink_to_fit();
    }

    std::vector<const void *> slots_;
    size_t size_ = 0;
};

}  // namespace sytone::detail

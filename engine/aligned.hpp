// Storage aligned for the widest vector loads.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace quorvel {

// Stateless allocator whose blocks start on 64-byte boundaries, enough for a full sixteen-float
// vector.
template <class T>
struct aligned_allocator {
    using value_type = T;
    static constexpr std::align_val_t alignment{64};

    aligned_allocator() = default;
    template <class U>
    aligned_allocator(const aligned_allocator<U>&) {}

    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), alignment)); }
    // Aligned operator new must be paired with the delete taking the same alignment.
    void deallocate(T* p, std::size_t) { ::operator delete(p, alignment); }

    template <class U>
    bool operator==(const aligned_allocator<U>&) const {
        // With no state, any instance can free another's blocks, so containers may hand buffers
        // over.
        return true;
    }
    template <class U>
    bool operator!=(const aligned_allocator<U>&) const {
        return false;
    }
};

using aligned_floats = std::vector<float, aligned_allocator<float>>;

}  // namespace quorvel

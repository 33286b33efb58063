// Storage aligned for the widest vector loads.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quorvel {

// Blocks of at least this many bytes (the working rows and twiddle tables of
// rows from 2^19 samples on) are mapped on their own, aligned to 2 MiB and
// marked for transparent huge pages where the system offers them: a layer
// over such a row walks it many times, and with 4 KiB pages every walk
// misses the address translation caches far more often than with 2 MiB ones
// (a row of 2^24 samples spans 32768 small pages per array, 32 huge ones).
// Fresh huge pages also cost far fewer page faults than small ones.  Where
// the system gives no huge page the mapping keeps small ones; either way the
// memory holds the same values.
inline constexpr std::size_t huge_block_bytes = std::size_t{1} << 21;

namespace detail {

#if defined(__linux__) && defined(MADV_HUGEPAGE)
inline constexpr bool maps_huge_blocks = true;

inline std::size_t mapped_bytes(std::size_t bytes) {
    return (bytes + huge_block_bytes - 1) & ~(huge_block_bytes - 1);
}

// A mapping of `bytes` (rounded up to whole huge pages) aligned to a huge
// page: one more huge page is mapped than needed and the ends cut off.
inline void* map_huge(std::size_t bytes) {
    const std::size_t size = mapped_bytes(bytes);
    void* raw = ::mmap(nullptr, size + huge_block_bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::size_t>(raw);
    const std::size_t aligned = (start + huge_block_bytes - 1) & ~(huge_block_bytes - 1);
    const std::size_t head = aligned - start;
    if (head != 0) ::munmap(raw, head);
    const std::size_t tail = huge_block_bytes - head;
    if (tail != 0) ::munmap(reinterpret_cast<void*>(aligned + size), tail);
    auto* block = reinterpret_cast<void*>(aligned);
    // Advice only: without huge pages the block works as it is.
    ::madvise(block, size, MADV_HUGEPAGE);
    return block;
}

inline void unmap_huge(void* block, std::size_t bytes) { ::munmap(block, mapped_bytes(bytes)); }
#else
inline constexpr bool maps_huge_blocks = false;
inline void* map_huge(std::size_t) { throw std::bad_alloc(); }
inline void unmap_huge(void*, std::size_t) {}
#endif

}  // namespace detail

template <class T>
struct aligned_allocator {
    using value_type = T;
    static constexpr std::align_val_t alignment{64};

    aligned_allocator() = default;
    template <class U>
    aligned_allocator(const aligned_allocator<U>&) {}

    // Smaller blocks come from the plain allocator, 64 bytes more than
    // asked, with the block's start kept just before the aligned part: the
    // plain allocator's fast path, where an aligned request takes its slow
    // one (about a thousand instructions each, a tenth of a call on a short
    // row, which allocates two such blocks).
    T* allocate(std::size_t n) {
        // Sizes whose rounding up would wrap cannot be had anyway.
        if (n > (~std::size_t{0} - 2 * huge_block_bytes) / sizeof(T)) throw std::bad_alloc();
        if (huge(n)) return static_cast<T*>(detail::map_huge(n * sizeof(T)));
        constexpr auto align = static_cast<std::size_t>(alignment);
        void* raw = ::operator new(n * sizeof(T) + align);
        const std::size_t start = reinterpret_cast<std::size_t>(raw);
        void** aligned = reinterpret_cast<void**>((start + align) & ~(align - 1));
        aligned[-1] = raw;
        return reinterpret_cast<T*>(aligned);
    }
    void deallocate(T* p, std::size_t n) {
        if (huge(n)) return detail::unmap_huge(p, n * sizeof(T));
        ::operator delete(reinterpret_cast<void**>(p)[-1]);
    }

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

private:
    // Whether n elements take a mapping of their own; the same answer for
    // the same n, so a block is released the way it was obtained.
    static bool huge(std::size_t n) {
        return detail::maps_huge_blocks && n >= huge_block_bytes / sizeof(T);
    }
};

using aligned_floats = std::vector<float, aligned_allocator<float>>;

}  // namespace quorvel

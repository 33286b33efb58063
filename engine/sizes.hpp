// The sizes every part of the engine derives from a row length.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvel {

// The smallest k with 2^k >= n: log2 n for a power of two, and 0 for n <= 1.
constexpr unsigned log2_ceil(std::size_t n) {
    unsigned k = 0;
    while ((std::size_t{1} << k) < n) ++k;
    return k;
}

// The length of a row's working buffer: the smallest power of two that holds
// n samples, and 1 for n <= 1.
inline std::size_t padded_length(std::int64_t n) {
    std::size_t p = 1;
    while (static_cast<std::int64_t>(p) < n) p <<= 1;
    return p;
}

}  // namespace quorvel

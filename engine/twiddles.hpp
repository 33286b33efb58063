// Twiddle tables for the vector kernels of the layer cascade.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "engine/aligned.hpp"

namespace quorvel {

// A read-only view of one length's tables, in the form the kernels take them.
//
// Stage s (butterflies of span len = 2^s, s = 1 .. log2 size) owns the
// 2^(s-1) entries from offset 2^(s-1), so that the stages of a vector's width
// and wider start on a vector boundary of the (aligned) arrays.  Entry q of a stage is the twiddle
// cpu_fft uses at butterfly q of every block: produced by the very same
// recurrence from the very same stage root, so the values are identical.
// Forward stages are stored in bit-reversed order of q (the order in which the
// kernels meet them when they run on natural-order data); inverse stages in
// natural order.  Every array has `table_padding` extra zeros at its end, so a
// full vector may be loaded from any entry.
struct twiddle_view {
    std::size_t size;
    unsigned log2_size;
    float scale;  // 1/sqrtf(size), as cpu_fft computes it
    // Every non-zero twiddle part is at least 2^-28 in magnitude (true of
    // every length seen: the smallest is 2^-27; the kernels rely on it to
    // keep products normal).
    bool moderate;
    // A layer whose input parts are all below this in magnitude (finite)
    // meets no infinity anywhere, given gains in [0, 1] or NaN (the filter
    // bank's always are).  With every twiddle part at most
    // 9/8, a butterfly grows no part more than 4-fold, so 2 log2(size)
    // stages grow it at most 2^(4 log2 size); the bound leaves a factor of 4
    // below 2^127 for the rest.  Zero where a twiddle part is larger.
    float finite_below;
    const float* forward_re;
    const float* forward_im;
    const float* inverse_re;
    const float* inverse_im;
};

inline constexpr std::size_t table_padding = 16;

// The tables of every stage up to a length.  A stage's entries do not depend
// on the length they serve (stage s holds the 2^(s-1) twiddles of span 2^s
// at offset 2^(s-1)), so the tables of one length hold those of every
// shorter power of two as their first entries.
class twiddle_tables {
public:
    explicit twiddle_tables(std::size_t size);

    // The tables as a transform of `size` samples uses them: size a power of
    // two, at most size().
    twiddle_view view(std::size_t size) const;
    twiddle_view view() const { return view(size_); }
    std::size_t bytes() const { return 4 * forward_re_.size() * sizeof(float); }
    std::size_t size() const { return size_; }

private:
    std::size_t size_;
    unsigned log2_size_;
    // Per stage (index s), whether its parts keep the bounds of twiddle_view.
    std::vector<unsigned char> moderate_, bounded_;
    aligned_floats forward_re_, forward_im_, inverse_re_, inverse_im_;
};

// Tables that serve a padded length, shared by all calls: the tables of the
// longest length up to 2^24 that any call has needed (at most 256 MiB), which
// serve every shorter length too; longer lengths build theirs for the call
// alone.  Safe to call from several threads.
std::shared_ptr<const twiddle_tables> twiddles_for(std::size_t size);

// The longest length whose tables are kept between calls.
inline constexpr std::size_t kept_twiddles_size = std::size_t{1} << 24;

// Reverses the lowest `bits` bits of i.
inline std::size_t bit_reversed(std::size_t i, unsigned bits) {
    std::size_t r = 0;
    for (unsigned b = 0; b < bits; ++b) {
        r = (r << 1) | (i & 1);
        i >>= 1;
    }
    return r;
}

// rev(k + 1) from r = rev(k), both in the lowest `bits` bits, for k + 1 below
// 2^bits: adding 1 flips the trailing ones of k and the zero above them, which
// reversed are the same number of bits from the top.  Constant work, no branch.
inline std::size_t next_reversed(std::size_t r, std::size_t next, unsigned bits) {
    const std::size_t all = (std::size_t{1} << bits) - 1;
    const auto flipped = static_cast<unsigned>(__builtin_ctzll(next)) + 1;
    return r ^ (all ^ (all >> flipped));
}

}  // namespace quorvel

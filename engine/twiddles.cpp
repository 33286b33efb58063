#include "engine/twiddles.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "engine/reference/fft.hpp"
#include "engine/sizes.hpp"

namespace quorvel {

namespace {

// w <- w * root, the product cpu_fft's recurrence takes (its float operations
// (ac - bd, ad + bc) inline), handing the rare product that comes out NaN in
// both parts to the reference multiplication for C99's infinity recovery.
inline void advance(float& re, float& im, sample root) {
    const float r = re * root.real() - im * root.imag();
    const float i = re * root.imag() + im * root.real();
    if (r != r && i != i) {
        const sample exact = detail::complex_product({re, im}, root);
        re = exact.real();
        im = exact.imag();
        return;
    }
    re = r;
    im = i;
}

// out[rev(k)] = in[k] for the 2^bits floats of `in`, bits >= 6.  Done tile
// by tile: with k = (a, m, b), a and b the top and bottom 3 bits, rev(k) =
// (rev b, rev m, rev a), so for each m a tile of 8 x 8 reads 8 runs of 8
// neighbours and writes 8 such runs, instead of a cache line per value.  The
// 8 lines read lie a power of two apart, as do the 8 written; 8 of them stay
// within the ways of a cache set, 16 would not.
void bit_reverse_into(float* out, const float* in, unsigned bits) {
    constexpr unsigned edge = 3;
    constexpr std::size_t tile = std::size_t{1} << edge;
    std::size_t reversed_edge[tile];
    for (std::size_t i = 0; i < tile; ++i) reversed_edge[i] = bit_reversed(i, edge);
    const unsigned middle = bits - 2 * edge;
    const unsigned top = bits - edge;
    for (std::size_t m = 0; m < (std::size_t{1} << middle); ++m) {
        const std::size_t reversed_m = bit_reversed(m, middle) << edge;
        for (std::size_t a = 0; a < tile; ++a) {
            const float* from = in + (a << top) + (m << edge);
            float* to = out + reversed_m + reversed_edge[a];
            for (std::size_t b = 0; b < tile; ++b) to[reversed_edge[b] << top] = from[b];
        }
    }
}

// Clears `moderate` if a part is non-zero and below 2^-28 in magnitude, and
// `bounded` if one is above 9/8 or NaN.  Four parts at a time with the
// compiler's vector types, comparisons only, so the result is the one of the
// plain loop at the end.
void check_bounds(const float* parts, std::size_t count, bool& moderate, bool& bounded) {
    using floats = float __attribute__((vector_size(16)));
    using ints = std::int32_t __attribute__((vector_size(16)));
    const ints magnitude_bits = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff};
    ints tiny = {0, 0, 0, 0}, large = {0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        floats v;
        std::memcpy(&v, parts + i, sizeof v);
        const floats magnitude = (floats)((ints)v & magnitude_bits);
        tiny |= (v != 0.0f) & (magnitude < 0x1p-28f);
        large |= ~(magnitude <= 1.125f);
    }
    for (int lane = 0; lane < 4; ++lane) {
        if (tiny[lane] != 0) moderate = false;
        if (large[lane] != 0) bounded = false;
    }
    for (; i < count; ++i) {
        if (parts[i] != 0.0f && std::fabs(parts[i]) < 0x1p-28f) moderate = false;
        if (!(std::fabs(parts[i]) <= 1.125f)) bounded = false;
    }
}

}  // namespace

twiddle_tables::twiddle_tables(std::size_t size)
    : size_(size),
      log2_size_(log2_ceil(size)),
      moderate_(log2_size_ + 1, 1),
      bounded_(log2_size_ + 1, 1),
      forward_re_(size + table_padding),
      forward_im_(size + table_padding),
      inverse_re_(size + table_padding),
      inverse_im_(size + table_padding) {
    // Both directions' recurrences advance in one loop: two independent
    // chains of dependent products, which the processor overlaps.  Both are
    // stored in natural order; the forward stages wide enough for it to
    // matter go through a scratch array and are put in bit-reversed order
    // tile by tile, instead of scattering one value per cache line.
    constexpr unsigned tiled_from = 9;  // stages of 2^8 entries and more
    const std::size_t scratch_size =
        log2_size_ >= tiled_from ? std::size_t{1} << (log2_size_ - 1) : 0;
    std::vector<float> scratch_re(scratch_size), scratch_im(scratch_size);
    for (unsigned s = 1; s <= log2_size_; ++s) {
        const std::size_t half = std::size_t{1} << (s - 1);
        const bool tiled = s >= tiled_from;
        float* const forward_re = tiled ? scratch_re.data() : forward_re_.data() + half;
        float* const forward_im = tiled ? scratch_im.data() : forward_im_.data() + half;
        float* const inverse_re = inverse_re_.data() + half;
        float* const inverse_im = inverse_im_.data() + half;
        const sample forward_root = detail::stage_root(2 * half, false);
        const sample inverse_root = detail::stage_root(2 * half, true);
        float f_re = 1.0f, f_im = 0.0f, i_re = 1.0f, i_im = 0.0f;
        std::size_t reversed = 0;  // rev(q) in s-1 bits, where not tiled
        for (std::size_t q = 0;;) {
            forward_re[tiled ? q : reversed] = f_re;
            forward_im[tiled ? q : reversed] = f_im;
            inverse_re[q] = i_re;
            inverse_im[q] = i_im;
            if (++q == half) break;
            advance(f_re, f_im, forward_root);
            advance(i_re, i_im, inverse_root);
            if (!tiled) reversed = next_reversed(reversed, q, s - 1);
        }
        if (tiled) {
            bit_reverse_into(forward_re_.data() + half, scratch_re.data(), s - 1);
            bit_reverse_into(forward_im_.data() + half, scratch_im.data(), s - 1);
        }
    }
    // The bounds the kernels rely on (twiddles.hpp), stage by stage; entry 0
    // and the padding are zeros, which keep them.
    for (unsigned s = 1; s <= log2_size_; ++s) {
        const std::size_t half = std::size_t{1} << (s - 1);
        bool moderate = true, bounded = true;
        for (const aligned_floats* table :
             {&forward_re_, &forward_im_, &inverse_re_, &inverse_im_}) {
            check_bounds(table->data() + half, half, moderate, bounded);
        }
        moderate_[s] = moderate;
        bounded_[s] = bounded;
    }
}

twiddle_view twiddle_tables::view(std::size_t size) const {
    const unsigned log2_size = log2_ceil(size);
    bool moderate = true, bounded = true;
    for (unsigned s = 1; s <= log2_size; ++s) {
        moderate = moderate && moderate_[s] != 0;
        bounded = bounded && bounded_[s] != 0;
    }
    return {size,
            log2_size,
            1.0f / ::sqrtf(static_cast<float>(size)),
            moderate,
            bounded ? std::ldexp(1.0f, 125 - 4 * static_cast<int>(log2_size)) : 0.0f,
            forward_re_.data(),
            forward_im_.data(),
            inverse_re_.data(),
            inverse_im_.data()};
}

std::shared_ptr<const twiddle_tables> twiddles_for(std::size_t size) {
    if (size > kept_twiddles_size) return std::make_shared<const twiddle_tables>(size);
    static std::mutex lock;
    static std::shared_ptr<const twiddle_tables> kept;
    {
        const std::lock_guard<std::mutex> guard(lock);
        if (kept && kept->size() >= size) return kept;
    }
    // Built outside the lock; of two threads that build at once, the longer
    // tables are kept.
    auto built = std::make_shared<const twiddle_tables>(size);
    const std::lock_guard<std::mutex> guard(lock);
    if (!kept || kept->size() < size) kept = built;
    return kept;
}

}  // namespace quorvel

#include "engine/twiddles.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/lru_cache.hpp"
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
      scale_(1.0f / ::sqrtf(static_cast<float>(size))),
      forward_re_(size + table_padding),
      forward_im_(size + table_padding),
      inverse_re_(size + table_padding),
      inverse_im_(size + table_padding) {
    // Both directions' recurrences advance in one loop: two independent
    // chains of dependent products, which the processor overlaps.
    float* const table_re[2] = {forward_re_.data(), inverse_re_.data()};
    float* const table_im[2] = {forward_im_.data(), inverse_im_.data()};
    for (unsigned s = 1; s <= log2_size_; ++s) {
        const std::size_t half = std::size_t{1} << (s - 1);
        const std::size_t offset = half;
        const sample root[2] = {detail::stage_root(2 * half, false),
                                detail::stage_root(2 * half, true)};
        float w_re[2] = {1.0f, 1.0f};
        float w_im[2] = {0.0f, 0.0f};
        std::size_t reversed = 0;  // rev(q) in s-1 bits
        for (std::size_t q = 0;;) {
            table_re[0][offset + reversed] = w_re[0];
            table_im[0][offset + reversed] = w_im[0];
            table_re[1][offset + q] = w_re[1];
            table_im[1][offset + q] = w_im[1];
            if (++q == half) break;
            for (int d = 0; d < 2; ++d) advance(w_re[d], w_im[d], root[d]);
            reversed = next_reversed(reversed, q, s - 1);
        }
    }
    // The bounds the kernels rely on (twiddles.hpp), over every entry.
    for (const aligned_floats* table : {&forward_re_, &forward_im_, &inverse_re_, &inverse_im_}) {
        check_bounds(table->data(), table->size(), moderate_, bounded_);
    }
}

twiddle_view twiddle_tables::view() const {
    return {size_,
            log2_size_,
            scale_,
            moderate_,
            bounded_ ? std::ldexp(1.0f, 125 - 4 * static_cast<int>(log2_size_)) : 0.0f,
            forward_re_.data(),
            forward_im_.data(),
            inverse_re_.data(),
            inverse_im_.data()};
}

namespace {

// 16 bytes per padded sample (and 256 of padding): every length up to 2^21
// at once (64 MiB), the largest of them within the quarter one entry may
// take.  Longer rows, whose layers take far longer than building their
// tables, build them for the call alone.
constexpr std::size_t cache_budget_bytes = std::size_t{160} << 20;
// Every power-of-two length the limits allow fits this bound.
constexpr std::size_t cache_max_entries = 64;

std::size_t bytes_of(const twiddle_tables& tables) { return tables.bytes(); }

}  // namespace

std::shared_ptr<const twiddle_tables> twiddles_for(std::size_t size) {
    static lru_cache<std::size_t, twiddle_tables> cache(cache_budget_bytes, cache_max_entries,
                                                        bytes_of);
    return cache.get(size, [size] { return std::make_shared<const twiddle_tables>(size); });
}

}  // namespace quorvel

#include "engine/twiddles.hpp"

#include <cmath>

#include "engine/lru_cache.hpp"
#include "engine/reference/fft.hpp"
#include "engine/sizes.hpp"

namespace quorvel {

twiddle_tables::twiddle_tables(std::size_t size)
    : size_(size),
      log2_size_(log2_ceil(size)),
      scale_(1.0f / ::sqrtf(static_cast<float>(size))),
      forward_re_(size + table_padding),
      forward_im_(size + table_padding),
      inverse_re_(size + table_padding),
      inverse_im_(size + table_padding) {
    for (unsigned s = 1; s <= log2_size_; ++s) {
        const std::size_t half = std::size_t{1} << (s - 1);
        const std::size_t offset = half;
        for (const bool inverse : {false, true}) {
            const sample root = detail::stage_root(2 * half, inverse);
            float* re = inverse ? inverse_re_.data() : forward_re_.data();
            float* im = inverse ? inverse_im_.data() : forward_im_.data();
            sample w(1.0f, 0.0f);
            for (std::size_t q = 0; q < half; ++q) {
                const std::size_t slot = offset + (inverse ? q : bit_reversed(q, s - 1));
                re[slot] = w.real();
                im[slot] = w.imag();
                for (const float part : {w.real(), w.imag()}) {
                    if (part != 0.0f && std::fabs(part) < 0x1p-28f) moderate_ = false;
                    if (!(std::fabs(part) <= 1.125f)) bounded_ = false;
                }
                w = detail::complex_product(w, root);
            }
        }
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

// Enough for every length up to 2^18 at once; one entry may take a quarter.
constexpr std::size_t cache_budget_bytes = std::size_t{32} << 20;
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

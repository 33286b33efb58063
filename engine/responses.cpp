#include "engine/responses.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "engine/reference/filter_bank.hpp"
#include "engine/sizes.hpp"
#include "engine/twiddles.hpp"

namespace quorvel {

namespace {

// The constants of one response, each computed as build_response does.
struct shape {
    float centre, inverse_width, grid;

    shape(std::int64_t n, std::int64_t j, int Q) {
        using namespace detail;
        const float t = static_cast<float>(j) / static_cast<float>(Q);
        const float a = ::powf(2.0f, -t);
        const float b = ::powf(2.0f, t);
        centre = a * pi;
        inverse_width = b * width_factor;
        grid = static_cast<float>(n);
    }

    // The exponent argument of bin k, the reference's steps one by one.
    float argument(std::int32_t k) const {
        using namespace detail;
        float omega = (static_cast<float>(k) * two_pi) / grid;
        if (omega > pi) omega = omega - two_pi;
        const float x = (omega - centre) * inverse_width;
        return (x * -0.5f) * x;
    }
};

}  // namespace

std::vector<float> permuted_response(std::int64_t n, std::int64_t j, int Q, std::size_t padded) {
    using namespace detail;
    std::vector<float> gains(padded, 0.0f);
    if (n < 1) return gains;
    const shape s(n, j, Q);

    // First the exponent argument of each bin, written straight to the bin's
    // place rev(k), with -infinity (whose expf is +0) on the places of no
    // bin.  n is below 2^29 (check_filter_bank), so a 32-bit index converts
    // to the same float as the reference's 64-bit one.
    const auto count = static_cast<std::int32_t>(n);
    const unsigned bits = log2_ceil(padded);
    float* g = gains.data();
    if (bits < 2) {
        for (std::size_t i = 0; i < padded; ++i) {
            const auto k = static_cast<std::int32_t>(bit_reversed(i, bits));
            g[i] = k < count ? s.argument(k) : -std::numeric_limits<float>::infinity();
        }
    } else {
        // Places 4m .. 4m+3 hold bins rev(m) + {0, 2, 1, 3} * P/4 (rev(m) in
        // bits - 2 bits): four bins at a time with the compiler's vector
        // types, each lane the same IEEE operation as the scalar steps.
        using floats = float __attribute__((vector_size(16)));
        using ints = std::int32_t __attribute__((vector_size(16)));
        const std::int32_t quarter = std::int32_t{1} << (bits - 2);
        const ints lanes = {0, 2 * quarter, quarter, 3 * quarter};
        // A cast between vector types of one size keeps the bits.
        const ints two_pi_bits = (ints)(floats{two_pi, two_pi, two_pi, two_pi});
        const float minus_infinity = -std::numeric_limits<float>::infinity();
        const ints nothing =
            (ints)(floats{minus_infinity, minus_infinity, minus_infinity, minus_infinity});
        std::size_t reversed = 0;
        for (std::size_t m = 0;;) {
            const ints k = lanes + static_cast<std::int32_t>(reversed);
            const floats omega = (__builtin_convertvector(k, floats) * two_pi) / s.grid;
            // omega > pi selects 2 pi, else +0, whose subtraction leaves every
            // omega here as it is (none is NaN): the reference's fold.
            const floats folded = omega - (floats)((omega > pi) & two_pi_bits);
            const floats x = (folded - s.centre) * s.inverse_width;
            const ints argument = (ints)((x * -0.5f) * x);
            const ints in_row = k < count;
            const ints placed = (argument & in_row) | (nothing & ~in_row);
            std::memcpy(g + 4 * m, &placed, sizeof placed);
            if (++m == padded / 4) break;
            reversed = next_reversed(reversed, m, bits - 2);
        }
    }

    // Then the values.  The peak is a maximum, the same in any order and
    // whatever bins are left out at +0.  NaN arguments fail the comparison
    // and reach expf, as in the reference.
    float peak = 0.0f;
    for (std::size_t i = 0; i < padded; ++i) {
        if (g[i] < expf_zero_below) {
            g[i] = 0.0f;
        } else {
            g[i] = ::expf(g[i]);
            if (g[i] > peak) peak = g[i];
        }
    }
    // The normalising gain times +0 (every place without a bin) stays +0.
    if (peak > peak_threshold) {
        const float gain = normalised_peak / peak;
        for (std::size_t i = 0; i < padded; ++i) g[i] = gain * g[i];
    }
    return gains;
}

}  // namespace quorvel

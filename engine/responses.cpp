#include "engine/responses.hpp"

#include <cmath>
#include <cstring>

#include "engine/reference/filter_bank.hpp"
#include "engine/sizes.hpp"
#include "engine/twiddles.hpp"

namespace quorvel {

namespace {

// out[rev(k)] = in[k] for the 2^bits floats of `in`.  Done tile by tile: with
// k = (a, m, b), a and b the top and bottom 4 bits, rev(k) = (rev b, rev m,
// rev a), so for each m a tile of 16 x 16 reads 16 runs of 16 neighbours and
// writes 16 such runs, one cache line each, instead of a line per value.
void bit_reverse_into(float* out, const float* in, unsigned bits) {
    const std::size_t size = std::size_t{1} << bits;
    if (bits < 8) {
        for (std::size_t k = 0; k < size; ++k) out[bit_reversed(k, bits)] = in[k];
        return;
    }
    constexpr unsigned edge = 4;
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

}  // namespace

std::vector<float> permuted_response(std::int64_t n, std::int64_t j, int Q, std::size_t padded) {
    using namespace detail;
    std::vector<float> gains(padded, 0.0f);
    if (n < 1) return gains;

    const float t = static_cast<float>(j) / static_cast<float>(Q);
    const float a = ::powf(2.0f, -t);
    const float b = ::powf(2.0f, t);
    const float centre = a * pi;
    const float inverse_width = b * width_factor;
    const float grid = static_cast<float>(n);

    // The exponent argument of each bin: the reference's single-precision
    // steps, written once for four bins at a time with the compiler's vector
    // types (each lane the same IEEE operation as the scalar one) and once for
    // the last few bins.  n is below 2^29 (check_filter_bank), so a 32-bit
    // index converts to the same float as the reference's 64-bit one.
    const auto count = static_cast<std::int32_t>(n);
    std::vector<float> values(padded, 0.0f);
    float* v = values.data();
    std::int32_t k = 0;
    {
        using floats = float __attribute__((vector_size(16)));
        using ints = std::int32_t __attribute__((vector_size(16)));
        // A cast between vector types of one size keeps the bits.
        const ints two_pi_bits = (ints)(floats{two_pi, two_pi, two_pi, two_pi});
        ints index = {0, 1, 2, 3};
        for (; k + 4 <= count; k += 4, index += 4) {
            const floats omega = (__builtin_convertvector(index, floats) * two_pi) / grid;
            // omega > pi selects 2 pi, else +0, whose subtraction leaves every
            // omega here as it is (none is NaN): the reference's fold.
            const ints fold = (omega > pi) & two_pi_bits;
            const floats folded = omega - (floats)fold;
            const floats x = (folded - centre) * inverse_width;
            const floats argument = (x * -0.5f) * x;
            std::memcpy(v + k, &argument, sizeof argument);
        }
    }
    for (; k < count; ++k) {
        float omega = (static_cast<float>(k) * two_pi) / grid;
        if (omega > pi) omega = omega - two_pi;
        const float x = (omega - centre) * inverse_width;
        v[k] = (x * -0.5f) * x;
    }

    // The peak is a maximum, the same whatever bins are left out at +0.  NaN
    // arguments fail the comparison and reach expf, as in the reference.
    float peak = 0.0f;
    for (k = 0; k < count; ++k) {
        if (v[k] < expf_zero_below) {
            v[k] = 0.0f;
        } else {
            v[k] = ::expf(v[k]);
            if (v[k] > peak) peak = v[k];
        }
    }

    if (peak > peak_threshold) {
        const float gain = normalised_peak / peak;
        for (k = 0; k < count; ++k) v[k] = gain * v[k];
    }
    bit_reverse_into(gains.data(), v, log2_ceil(padded));
    return gains;
}

}  // namespace quorvel

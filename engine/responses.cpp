#include "engine/responses.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The compiler's vector types of L floats and of L 32-bit integers.
template <int L>
struct vectors_of;
template <>
struct vectors_of<4> {
    using floats = float __attribute__((vector_size(16)));
    using ints = std::int32_t __attribute__((vector_size(16)));
};
template <>
struct vectors_of<16> {
    using floats = float __attribute__((vector_size(64)));
    using ints = std::int32_t __attribute__((vector_size(64)));
};

// Writes the exponent argument of every bin to its place rev(k) (in `bits`
// bits), and -infinity (whose expf is +0) to the places of no bin, L places
// at a time with the compiler's vector types, each lane the same IEEE
// operation as shape::argument.  Places L m .. L m + L - 1 hold the bins
// rev(m) + rev(l) P/L for lanes l (rev(m) in bits - log2 L bits, rev(l) in
// log2 L bits).  2^bits >= L.
template <int L>
[[gnu::always_inline]] inline void place_arguments(const shape& s, std::int32_t count,
                                                   unsigned bits, float* g) {
    using floats = typename vectors_of<L>::floats;
    using ints = typename vectors_of<L>::ints;
    constexpr unsigned lane_bits = log2_ceil(L);
    const std::int32_t part = std::int32_t{1} << (bits - lane_bits);
    ints lanes;
    floats two_pi, minus_infinity;
    for (int l = 0; l < L; ++l) {
        lanes[l] =
            static_cast<std::int32_t>(bit_reversed(static_cast<std::size_t>(l), lane_bits)) * part;
        two_pi[l] = detail::two_pi;
        minus_infinity[l] = -std::numeric_limits<float>::infinity();
    }
    // A cast between vector types of one size keeps the bits.
    const ints two_pi_bits = (ints)two_pi;
    const ints nothing = (ints)minus_infinity;
    const std::size_t places = std::size_t{1} << bits;
    std::size_t reversed = 0;
    for (std::size_t m = 0;;) {
        const ints k = lanes + static_cast<std::int32_t>(reversed);
        const floats omega = (__builtin_convertvector(k, floats) * detail::two_pi) / s.grid;
        // omega > pi selects 2 pi, else +0, whose subtraction leaves every
        // omega here as it is (none is NaN): the reference's fold.
        const floats folded = omega - (floats)((omega > detail::pi) & two_pi_bits);
        const floats x = (folded - s.centre) * s.inverse_width;
        const ints argument = (ints)((x * -0.5f) * x);
        const ints in_row = k < count;
        const ints placed = (argument & in_row) | (nothing & ~in_row);
        std::memcpy(g + L * m, &placed, sizeof placed);
        if (++m == places / L) break;
        reversed = next_reversed(reversed, m, bits - lane_bits);
    }
}

// Sixteen places at a time, with the widest vectors the processor has: the
// same operations, whatever the width (x86-64 builds get one copy per
// instruction set, chosen when the library loads).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
[[gnu::target_clones("avx512f", "avx2", "default")]]
#endif
void place_arguments_by_16(const shape& s, std::int32_t count, unsigned bits, float* g) {
    place_arguments<16>(s, count, bits, g);
}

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
    if (bits >= 4) {
        place_arguments_by_16(s, count, bits, g);
    } else if (bits >= 2) {
        place_arguments<4>(s, count, bits, g);
    } else {
        for (std::size_t i = 0; i < padded; ++i) {
            const auto k = static_cast<std::int32_t>(bit_reversed(i, bits));
            g[i] = k < count ? s.argument(k) : -std::numeric_limits<float>::infinity();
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
    // The gains' tails are subnormal, and a float product with a subnormal
    // operand or result takes the processor's slow microcode path (some
    // hundred cycles each, a third of a response's cost at 4096 bins).  The product of two
    // floats is exact in double precision, so rounding it once to float gives
    // the very float product, subnormal results included, on the fast path.
    // (Written with the instructions themselves: a compiler may fold the
    // widened product back into the float one, which is the same value.)
    if (peak > peak_threshold) {
        const float gain = normalised_peak / peak;
        std::size_t i = 0;
#if defined(__SSE2__)
        const __m128d wide_gain = _mm_set1_pd(static_cast<double>(gain));
        for (; i + 4 <= padded; i += 4) {
            const __m128 v = _mm_loadu_ps(g + i);
            const __m128d lo = _mm_mul_pd(wide_gain, _mm_cvtps_pd(v));
            const __m128d hi = _mm_mul_pd(wide_gain, _mm_cvtps_pd(_mm_movehl_ps(v, v)));
            _mm_storeu_ps(g + i, _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi)));
        }
#endif
        for (; i < padded; ++i) g[i] = gain * g[i];
    }
    return gains;
}

}  // namespace quorvel

// The SSE2 kernel: four floats per vector, baseline on every x86-64.
#include <emmintrin.h>

#include <cstddef>

#include "engine/kernels/kernels.hpp"
#include "engine/kernels/layer_kernel.hpp"
#include "engine/kernels/widen.hpp"

namespace quorvel::kernels {

namespace {

// Supplies the four-lane primitives that widened turns into the vector type for the layer
// templates. The reordering functions rearrange a pair of registers so that butterflies of span 1
// or 2 can act between whole registers, while spread and cycle lay out twiddles to match. The
// widening functions process a register as two halves of two doubles each, then narrow the halves
// back into one.
struct sse2_ops {
    using reg = __m128;
    static constexpr std::size_t width = 4;

    static reg load(const float* p) { return _mm_loadu_ps(p); }
    static void store(float* p, reg v) { _mm_storeu_ps(p, v); }
    static reg set1(float v) { return _mm_set1_ps(v); }
    static reg add(reg a, reg b) { return _mm_add_ps(a, b); }
    static reg sub(reg a, reg b) { return _mm_sub_ps(a, b); }
    static reg mul(reg a, reg b) { return _mm_mul_ps(a, b); }
    static bool any_unordered(reg a, reg b) { return _mm_movemask_ps(_mm_cmpunord_ps(a, b)) != 0; }

    // Compares bit patterns as integers: with the sign bit cleared they order as the magnitudes do
    // and are never negative, so signed compares work. The first compare excludes both zeros.
    static __m128i below(reg a, __m128i limit) {
        const __m128i magnitude = _mm_and_si128(_mm_castps_si128(a), _mm_set1_epi32(0x7fffffff));
        return _mm_and_si128(_mm_cmpgt_epi32(magnitude, _mm_setzero_si128()),
                             _mm_cmplt_epi32(magnitude, limit));
    }
    static bool any_below(reg a, reg b, unsigned limit) {
        const __m128i l = _mm_set1_epi32(static_cast<int>(limit));
        return _mm_movemask_epi8(_mm_or_si128(below(a, l), below(b, l))) != 0;
    }

    using wide = __m128d;
    static wide widen_lo(reg a) { return _mm_cvtps_pd(a); }
    // The conversion reads only the low two lanes, so lanes 2 and 3 are moved down first.
    static wide widen_hi(reg a) { return _mm_cvtps_pd(_mm_movehl_ps(a, a)); }
    static reg narrow(wide lo, wide hi) {
        return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
    }
    static wide wide_mul(wide a, wide b) { return _mm_mul_pd(a, b); }
    static wide wide_add(wide a, wide b) { return _mm_add_pd(a, b); }
    static wide wide_sqrt(wide a) { return _mm_sqrt_pd(a); }

    static bool all_below(reg a, reg b, float limit) {
        const reg sign = _mm_set1_ps(-0.0f), l = _mm_set1_ps(limit);
        const reg below = _mm_and_ps(_mm_cmplt_ps(_mm_andnot_ps(sign, a), l),
                                     _mm_cmplt_ps(_mm_andnot_ps(sign, b), l));
        // An ordered compare with NaN is false, so one NaN lane clears its bit and the result is
        // false.
        return _mm_movemask_ps(below) == 0xf;
    }
    // Natural order to the layout of span D, and back.
    template <std::size_t D>
    static void split(reg& a, reg& b) {
        // With a = 0 1 2 3 and b = 4 5 6 7, span 2 gives 0 1 4 5 and 2 3 6 7; span 1 gives 0 2 4 6
        // and 1 3 5 7. Span 4 is already natural order and matches neither branch. The temporary
        // keeps the old a alive for computing b.
        if constexpr (D == 2) {
            const reg lo = _mm_movelh_ps(a, b);
            b = _mm_movehl_ps(b, a);
            a = lo;
        } else if constexpr (D == 1) {
            const reg lo = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
            b = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
            a = lo;
        }
    }
    template <std::size_t D>
    static void join(reg& lo, reg& hi) {
        if constexpr (D == 2) {
            const reg a = _mm_movelh_ps(lo, hi);
            hi = _mm_movehl_ps(hi, lo);
            lo = a;
        } else if constexpr (D == 1) {
            const reg a = _mm_unpacklo_ps(lo, hi);
            hi = _mm_unpackhi_ps(lo, hi);
            lo = a;
        }
    }

    template <std::size_t From, std::size_t To>
    static void regroup(reg& lo, reg& hi) {
        if constexpr (From != To) {
            // Goes through natural order; for span 4, join or split does nothing.
            join<From>(lo, hi);
            split<To>(lo, hi);
        }
    }
    template <std::size_t D>
    static reg spread(const float* p) {
        if constexpr (D == 4)
            return _mm_set1_ps(*p);
        else if constexpr (D == 1)
            return _mm_loadu_ps(p);
        else {
            // Yields p0 p0 p1 p1, but the load reads four floats, so p[2] and p[3] must be
            // readable too.
            const reg x = _mm_loadu_ps(p);
            return _mm_unpacklo_ps(x, x);
        }
    }
    template <std::size_t D>
    static reg cycle(const float* p) {
        if constexpr (D == 1)
            return _mm_set1_ps(*p);
        else if constexpr (D == 4)
            return _mm_loadu_ps(p);
        else {
            // Yields p0 p1 p0 p1, again from a four-float load.
            const reg x = _mm_loadu_ps(p);
            return _mm_movelh_ps(x, x);
        }
    }
};

using sse2_simd = widened<sse2_ops>;

}  // namespace

const kernel sse2 = make_kernel<sse2_simd>("sse2", always_supported);

}  // namespace quorvel::kernels

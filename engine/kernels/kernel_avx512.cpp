// The AVX-512 kernel: sixteen floats per vector.  This file alone is compiled
// for AVX-512F; it runs only where the processor reports AVX-512F.
#include <immintrin.h>

#include <cstddef>

#include "engine/kernels/kernels.hpp"
#include "engine/kernels/layer_kernel.hpp"
#include "engine/kernels/widen.hpp"

namespace quorvel::kernels {

namespace {

struct avx512_ops {
    using reg = __m512;
    static constexpr std::size_t width = 16;

    static reg load(const float* p) { return _mm512_loadu_ps(p); }
    static void store(float* p, reg v) { _mm512_storeu_ps(p, v); }
    static reg set1(float v) { return _mm512_set1_ps(v); }
    static reg add(reg a, reg b) { return _mm512_add_ps(a, b); }
    static reg sub(reg a, reg b) { return _mm512_sub_ps(a, b); }
    static reg mul(reg a, reg b) { return _mm512_mul_ps(a, b); }
    static bool any_unordered(reg a, reg b) { return _mm512_cmp_ps_mask(a, b, _CMP_UNORD_Q) != 0; }

    static __m256 upper_half(reg v) {
        return _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1));
    }
    static reg combine(__m256 lo, __m256 hi) {
        return _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(lo)),
                                                   _mm256_castps_pd(hi), 1));
    }

    // 2*bits - 1 drops the sign and turns zero into the largest unsigned value.
    static __m512i ranked(reg a) {
        const __m512i b = _mm512_castps_si512(a);
        return _mm512_sub_epi32(_mm512_add_epi32(b, b), _mm512_set1_epi32(1));
    }
    static bool any_below(reg a, reg b, unsigned limit) {
        const __m512i smallest = _mm512_min_epu32(ranked(a), ranked(b));
        return _mm512_cmplt_epu32_mask(smallest,
                                       _mm512_set1_epi32(static_cast<int>(2 * limit - 1))) != 0;
    }

    using wide = __m512d;
    static wide widen_lo(reg a) { return _mm512_cvtps_pd(_mm512_castps512_ps256(a)); }
    static wide widen_hi(reg a) { return _mm512_cvtps_pd(upper_half(a)); }
    static reg narrow(wide lo, wide hi) {
        return combine(_mm512_cvtpd_ps(lo), _mm512_cvtpd_ps(hi));
    }
    static wide wide_mul(wide a, wide b) { return _mm512_mul_pd(a, b); }
    static wide wide_add(wide a, wide b) { return _mm512_add_pd(a, b); }
    static wide wide_sqrt(wide a) { return _mm512_sqrt_pd(a); }

    // The reciprocal root estimate (relative error below 2^-14) times s,
    // then two Newton steps with the same estimate: each leaves at most
    // e^2/2 + e 2^-14 of a relative error e, 2^-27.4 and then 2^-41.4, plus
    // roundings of 2^-52.  A zero s stays zero (the estimate is taken of a
    // tiny positive number instead of zero's infinity); an infinite s gives
    // NaN.
    static constexpr bool estimates_roots = true;
    static wide root_estimate(wide s) {
        const wide r = _mm512_rsqrt14_pd(_mm512_max_pd(s, _mm512_set1_pd(0x1p-600)));
        const wide half_r = _mm512_mul_pd(r, _mm512_set1_pd(0.5));
        wide y = _mm512_mul_pd(s, r);
        y = _mm512_fmadd_pd(_mm512_fnmadd_pd(y, y, s), half_r, y);
        return _mm512_fmadd_pd(_mm512_fnmadd_pd(y, y, s), half_r, y);
    }

    // Rounding a double to float drops the low 29 bits of its significand; a
    // float rounding midpoint has exactly 2^28 there.  2^-39 of y is at least
    // 2^13 of its units in the last place.  Zero and the positive doubles
    // below 2^-126 are the bit patterns up to 0x3810000000000000.
    static bool any_near_midpoint(wide y) {
        const __m512i bits = _mm512_castpd_si512(y);
        const __m512i dropped = _mm512_and_si512(bits, _mm512_set1_epi64(0x1fffffff));
        const __m512i distance =
            _mm512_abs_epi64(_mm512_sub_epi64(dropped, _mm512_set1_epi64(0x10000000)));
        const __mmask8 near = _mm512_cmplt_epi64_mask(distance, _mm512_set1_epi64(0x2000));
        const __mmask8 subnormal = _mm512_cmplt_epu64_mask(
            _mm512_sub_epi64(bits, _mm512_set1_epi64(1)), _mm512_set1_epi64(0x380fffffffffffff));
        return (near | subnormal) != 0;
    }

    static bool all_below(reg a, reg b, float limit) {
        const reg l = _mm512_set1_ps(limit);
        return (_mm512_cmp_ps_mask(_mm512_abs_ps(a), l, _CMP_LT_OQ) &
                _mm512_cmp_ps_mask(_mm512_abs_ps(b), l, _CMP_LT_OQ)) == 0xffff;
    }
    template <std::size_t D>
    static constexpr unsigned log2_of = log2_ceil(D);
    using maps = lane_maps<16>;

    static __m512i indices(const int* idx) {
        return _mm512_loadu_si512(static_cast<const void*>(idx));
    }

    template <std::size_t From, std::size_t To>
    static void regroup(reg& lo, reg& hi) {
        if constexpr (From != To) {
            constexpr unsigned from = log2_ceil(From), to = log2_ceil(To);
            const auto& map = maps::table.regroup[from][to];
            const reg a = _mm512_permutex2var_ps(lo, indices(map[0]), hi);
            const reg b = _mm512_permutex2var_ps(lo, indices(map[1]), hi);
            lo = a;
            hi = b;
        }
    }
    template <std::size_t D>
    static reg spread(const float* p) {
        if constexpr (D == 16)
            return _mm512_set1_ps(*p);
        else if constexpr (D == 1)
            return _mm512_loadu_ps(p);
        else
            return _mm512_permutexvar_ps(indices(maps::table.spread[log2_of<D>]),
                                         _mm512_loadu_ps(p));
    }
    template <std::size_t D>
    static reg cycle(const float* p) {
        if constexpr (D == 1)
            return _mm512_set1_ps(*p);
        else if constexpr (D == 16)
            return _mm512_loadu_ps(p);
        else
            return _mm512_permutexvar_ps(indices(maps::table.cycle[log2_of<D>]),
                                         _mm512_loadu_ps(p));
    }
};

bool supported() { return __builtin_cpu_supports("avx512f"); }

using avx512_simd = widened<avx512_ops>;

}  // namespace

const kernel avx512 = make_kernel<avx512_simd>("avx512", supported);

}  // namespace quorvel::kernels

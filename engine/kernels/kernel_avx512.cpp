// The AVX-512 kernel: sixteen floats per vector.  This file alone is compiled
// for AVX-512F; it runs only where the processor reports AVX-512F.
#include <immintrin.h>

#include <cstddef>

#include "engine/kernels/kernels.hpp"
#include "engine/kernels/layer_kernel.hpp"

namespace quorvel::kernels {

namespace {

struct avx512_simd {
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
    static reg mul_exact(reg a, reg b) {
        const __m512d lo = _mm512_mul_pd(_mm512_cvtps_pd(_mm512_castps512_ps256(a)),
                                         _mm512_cvtps_pd(_mm512_castps512_ps256(b)));
        const __m512d hi =
            _mm512_mul_pd(_mm512_cvtps_pd(upper_half(a)), _mm512_cvtps_pd(upper_half(b)));
        return combine(_mm512_cvtpd_ps(lo), _mm512_cvtpd_ps(hi));
    }

    static bool any_nonfinite(reg re, reg im) {
        const reg check = _mm512_add_ps(_mm512_sub_ps(re, re), _mm512_sub_ps(im, im));
        return _mm512_cmp_ps_mask(check, check, _CMP_UNORD_Q) != 0;
    }
    static bool all_below(reg a, reg b, float limit) {
        const reg l = _mm512_set1_ps(limit);
        return (_mm512_cmp_ps_mask(_mm512_abs_ps(a), l, _CMP_LT_OQ) &
                _mm512_cmp_ps_mask(_mm512_abs_ps(b), l, _CMP_LT_OQ)) == 0xffff;
    }
    static reg hypot(reg re, reg im) {
        const __m512d rl = _mm512_cvtps_pd(_mm512_castps512_ps256(re));
        const __m512d il = _mm512_cvtps_pd(_mm512_castps512_ps256(im));
        const __m512d rh = _mm512_cvtps_pd(upper_half(re));
        const __m512d ih = _mm512_cvtps_pd(upper_half(im));
        const __m512d lo =
            _mm512_sqrt_pd(_mm512_add_pd(_mm512_mul_pd(rl, rl), _mm512_mul_pd(il, il)));
        const __m512d hi =
            _mm512_sqrt_pd(_mm512_add_pd(_mm512_mul_pd(rh, rh), _mm512_mul_pd(ih, ih)));
        return combine(_mm512_cvtpd_ps(lo), _mm512_cvtpd_ps(hi));
    }

    using maps = lane_maps<16>;

    static __m512i indices(const int* idx) {
        return _mm512_loadu_si512(static_cast<const void*>(idx));
    }

    template <std::size_t From, std::size_t To>
    static void regroup(reg& lo, reg& hi) {
        if constexpr (From != To) {
            const auto& map = maps::table.regroup[log2_ceil(From)][log2_ceil(To)];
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
            return _mm512_permutexvar_ps(indices(maps::table.spread[log2_ceil(D)]),
                                         _mm512_loadu_ps(p));
    }
    template <std::size_t D>
    static reg cycle(const float* p) {
        if constexpr (D == 1)
            return _mm512_set1_ps(*p);
        else if constexpr (D == 16)
            return _mm512_loadu_ps(p);
        else
            return _mm512_permutexvar_ps(indices(maps::table.cycle[log2_ceil(D)]),
                                         _mm512_loadu_ps(p));
    }
};

bool supported() { return __builtin_cpu_supports("avx512f"); }

void avx512_layer(float* re, float* im, const twiddle_view& t, const float* gains) {
    if (t.size < 2 * avx512_simd::width || !t.moderate) return plain_layer(re, im, t, gains);
    layer_kernel<avx512_simd>::layer(re, im, t, gains);
}

}  // namespace

const kernel avx512{"avx512", 16, supported, avx512_layer, layer_kernel<avx512_simd>::moduli};

}  // namespace quorvel::kernels

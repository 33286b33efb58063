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
    static bool any_unordered(reg a, reg b) {
        return _mm512_cmp_ps_mask(a, b, _CMP_UNORD_Q) != 0;
    }

    static __m256 upper_half(reg v) {
        return _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1));
    }

    // float(sqrt(re^2 + im^2)) with the squares and their sum in double: the
    // same value cabsf gives for finite parts.  Lanes with an infinite or NaN
    // part take cabsf itself.
    static reg modulus(reg re, reg im) {
        const __m512d rl = _mm512_cvtps_pd(_mm512_castps512_ps256(re));
        const __m512d il = _mm512_cvtps_pd(_mm512_castps512_ps256(im));
        const __m512d rh = _mm512_cvtps_pd(upper_half(re));
        const __m512d ih = _mm512_cvtps_pd(upper_half(im));
        const __m512d lo = _mm512_sqrt_pd(_mm512_add_pd(_mm512_mul_pd(rl, rl), _mm512_mul_pd(il, il)));
        const __m512d hi = _mm512_sqrt_pd(_mm512_add_pd(_mm512_mul_pd(rh, rh), _mm512_mul_pd(ih, ih)));
        reg result = _mm512_castpd_ps(_mm512_insertf64x4(
            _mm512_castps_pd(_mm512_castps256_ps512(_mm512_cvtpd_ps(lo))),
            _mm256_castps_pd(_mm512_cvtpd_ps(hi)), 1));
        const reg finite_check = _mm512_add_ps(_mm512_sub_ps(re, re), _mm512_sub_ps(im, im));
        if (_mm512_cmp_ps_mask(finite_check, finite_check, _CMP_UNORD_Q) != 0) {
            alignas(64) float r[16], i[16], m[16];
            _mm512_store_ps(r, re);
            _mm512_store_ps(i, im);
            _mm512_store_ps(m, result);
            for (int l = 0; l < 16; ++l) {
                if (!__builtin_isfinite(r[l]) || !__builtin_isfinite(i[l])) {
                    m[l] = reference_modulus(r[l], i[l]);
                }
            }
            result = _mm512_load_ps(m);
        }
        return result;
    }

    struct pattern {
        __m512i split_lo, split_hi, join_a, join_b, spread, cycle;
    };

    static __m512i indices(const int (&idx)[16]) {
        return _mm512_loadu_si512(static_cast<const void*>(idx));
    }

    static pattern pattern_for(std::size_t span) {
        const int d = static_cast<int>(span);
        int lo[16], hi[16], ja[16], jb[16], sp[16], cy[16];
        for (int m = 0; m < 16; ++m) {
            lo[m] = (m / d) * 2 * d + m % d;
            hi[m] = lo[m] + d;
            sp[m] = m / d;
            cy[m] = m % d;
        }
        for (int p = 0; p < 32; ++p) {
            const int lane = (p / (2 * d)) * d + p % (2 * d) % d;
            const int source = p % (2 * d) < d ? lane : 16 + lane;
            (p < 16 ? ja[p] : jb[p - 16]) = source;
        }
        return {indices(lo), indices(hi), indices(ja), indices(jb), indices(sp), indices(cy)};
    }

    static void split(const pattern& p, reg a, reg b, reg& lo, reg& hi) {
        lo = _mm512_permutex2var_ps(a, p.split_lo, b);
        hi = _mm512_permutex2var_ps(a, p.split_hi, b);
    }
    static void join(const pattern& p, reg lo, reg hi, reg& a, reg& b) {
        a = _mm512_permutex2var_ps(lo, p.join_a, hi);
        b = _mm512_permutex2var_ps(lo, p.join_b, hi);
    }
    static reg spread(const pattern& p, const float* w) {
        return _mm512_permutexvar_ps(p.spread, _mm512_loadu_ps(w));
    }
    static reg cycle(const pattern& p, const float* w) {
        return _mm512_permutexvar_ps(p.cycle, _mm512_loadu_ps(w));
    }
};

bool supported() { return __builtin_cpu_supports("avx512f"); }

void avx512_layer(float* re, float* im, const twiddle_view& t, const float* gains) {
    if (t.size < 2 * avx512_simd::width) return plain_layer(re, im, t, gains);
    layer_kernel<avx512_simd>::layer(re, im, t, gains);
}

}  // namespace

const kernel avx512{"avx512", 16, supported, avx512_layer, layer_kernel<avx512_simd>::moduli};

}  // namespace quorvel::kernels

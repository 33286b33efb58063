// The AVX2 kernel: eight floats per vector.  This file alone is compiled for
// AVX2; it runs only where the processor reports AVX2.
#include <immintrin.h>

#include <cstddef>

#include "engine/kernels/kernels.hpp"
#include "engine/kernels/layer_kernel.hpp"

namespace quorvel::kernels {

namespace {

struct avx2_simd {
    using reg = __m256;
    static constexpr std::size_t width = 8;

    static reg load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, reg v) { _mm256_storeu_ps(p, v); }
    static reg set1(float v) { return _mm256_set1_ps(v); }
    static reg add(reg a, reg b) { return _mm256_add_ps(a, b); }
    static reg sub(reg a, reg b) { return _mm256_sub_ps(a, b); }
    static reg mul(reg a, reg b) { return _mm256_mul_ps(a, b); }
    static bool any_unordered(reg a, reg b) {
        return _mm256_movemask_ps(_mm256_cmp_ps(a, b, _CMP_UNORD_Q)) != 0;
    }

    // float(sqrt(re^2 + im^2)) with the squares and their sum in double: the
    // same value cabsf gives for finite parts.  Lanes with an infinite or NaN
    // part take cabsf itself.
    static reg modulus(reg re, reg im) {
        const __m256d rl = _mm256_cvtps_pd(_mm256_castps256_ps128(re));
        const __m256d il = _mm256_cvtps_pd(_mm256_castps256_ps128(im));
        const __m256d rh = _mm256_cvtps_pd(_mm256_extractf128_ps(re, 1));
        const __m256d ih = _mm256_cvtps_pd(_mm256_extractf128_ps(im, 1));
        const __m256d lo = _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(rl, rl), _mm256_mul_pd(il, il)));
        const __m256d hi = _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(rh, rh), _mm256_mul_pd(ih, ih)));
        reg result = _mm256_set_m128(_mm256_cvtpd_ps(hi), _mm256_cvtpd_ps(lo));
        const reg finite_check = _mm256_add_ps(_mm256_sub_ps(re, re), _mm256_sub_ps(im, im));
        if (_mm256_movemask_ps(_mm256_cmp_ps(finite_check, finite_check, _CMP_UNORD_Q)) != 0) {
            alignas(32) float r[8], i[8], m[8];
            _mm256_store_ps(r, re);
            _mm256_store_ps(i, im);
            _mm256_store_ps(m, result);
            for (int l = 0; l < 8; ++l) {
                if (!__builtin_isfinite(r[l]) || !__builtin_isfinite(i[l])) {
                    m[l] = reference_modulus(r[l], i[l]);
                }
            }
            result = _mm256_load_ps(m);
        }
        return result;
    }

    // A two-source lane permutation: lane m takes element idx[m] of a:b.
    struct permutation {
        __m256i index;  // idx mod 8
        __m256 from_b;  // all ones where idx >= 8
    };
    struct pattern {
        permutation split_lo, split_hi, join_a, join_b;
        __m256i spread, cycle;
    };

    static permutation make_permutation(const int (&idx)[8]) {
        alignas(32) int low[8];
        alignas(32) int mask[8];
        for (int m = 0; m < 8; ++m) {
            low[m] = idx[m] & 7;
            mask[m] = idx[m] >= 8 ? -1 : 0;
        }
        return {_mm256_load_si256(reinterpret_cast<const __m256i*>(low)),
                _mm256_castsi256_ps(_mm256_load_si256(reinterpret_cast<const __m256i*>(mask)))};
    }
    static reg permute(const permutation& p, reg a, reg b) {
        return _mm256_blendv_ps(_mm256_permutevar8x32_ps(a, p.index),
                                _mm256_permutevar8x32_ps(b, p.index), p.from_b);
    }

    static pattern pattern_for(std::size_t span) {
        const int d = static_cast<int>(span);
        int lo[8], hi[8], ja[8], jb[8];
        alignas(32) int sp[8], cy[8];
        for (int m = 0; m < 8; ++m) {
            lo[m] = (m / d) * 2 * d + m % d;
            hi[m] = lo[m] + d;
            sp[m] = m / d;
            cy[m] = m % d;
        }
        for (int p = 0; p < 16; ++p) {
            const int lane = (p / (2 * d)) * d + p % (2 * d) % d;
            const int source = p % (2 * d) < d ? lane : 8 + lane;
            (p < 8 ? ja[p] : jb[p - 8]) = source;
        }
        return {make_permutation(lo), make_permutation(hi), make_permutation(ja),
                make_permutation(jb), _mm256_load_si256(reinterpret_cast<const __m256i*>(sp)),
                _mm256_load_si256(reinterpret_cast<const __m256i*>(cy))};
    }

    static void split(const pattern& p, reg a, reg b, reg& lo, reg& hi) {
        lo = permute(p.split_lo, a, b);
        hi = permute(p.split_hi, a, b);
    }
    static void join(const pattern& p, reg lo, reg hi, reg& a, reg& b) {
        a = permute(p.join_a, lo, hi);
        b = permute(p.join_b, lo, hi);
    }
    static reg spread(const pattern& p, const float* w) {
        return _mm256_permutevar8x32_ps(_mm256_loadu_ps(w), p.spread);
    }
    static reg cycle(const pattern& p, const float* w) {
        return _mm256_permutevar8x32_ps(_mm256_loadu_ps(w), p.cycle);
    }
};

bool supported() { return __builtin_cpu_supports("avx2"); }

void avx2_layer(float* re, float* im, const twiddle_view& t, const float* gains) {
    if (t.size < 2 * avx2_simd::width) return plain_layer(re, im, t, gains);
    layer_kernel<avx2_simd>::layer(re, im, t, gains);
}

}  // namespace

const kernel avx2{"avx2", 8, supported, avx2_layer, layer_kernel<avx2_simd>::moduli};

}  // namespace quorvel::kernels

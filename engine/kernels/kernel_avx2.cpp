// The AVX2 kernel: eight floats per vector.  This file alone is compiled for
// AVX2; it runs only where the processor reports AVX2.
#include <immintrin.h>

#include <cstddef>

#include "engine/kernels/kernels.hpp"
#include "engine/kernels/layer_kernel.hpp"
#include "engine/kernels/widen.hpp"

namespace quorvel::kernels {

namespace {

// The primitive vector operations on eight floats, which widened<> builds on to give the type that
// make_kernel turns into this file's kernel.
struct avx2_ops {
    using reg = __m256;
    static constexpr std::size_t width = 8;

    // Unaligned forms, so p needs no 32-byte boundary.
    static reg load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, reg v) { _mm256_storeu_ps(p, v); }
    static reg set1(float v) { return _mm256_set1_ps(v); }
    static reg add(reg a, reg b) { return _mm256_add_ps(a, b); }
    static reg sub(reg a, reg b) { return _mm256_sub_ps(a, b); }
    static reg mul(reg a, reg b) { return _mm256_mul_ps(a, b); }
    // True if a lane is NaN in either operand. That is broader than recovery needs: recover()
    // itself picks out the lanes that are NaN in both.
    static bool any_unordered(reg a, reg b) {
        return _mm256_movemask_ps(_mm256_cmp_ps(a, b, _CMP_UNORD_Q)) != 0;
    }

    // 2*bits - 1 drops the sign and turns zero into the largest unsigned value.
    static __m256i ranked(reg a) {
        const __m256i b = _mm256_castps_si256(a);
        return _mm256_sub_epi32(_mm256_add_epi32(b, b), _mm256_set1_epi32(1));
    }
    // True if some lane of a or b is non-zero with a magnitude below the float whose bits are
    // limit. Zeros rank highest and so never trigger it.
    static bool any_below(reg a, reg b, unsigned limit) {
        const __m256i smallest = _mm256_min_epu32(ranked(a), ranked(b));
        // The limit is ranked like the data, so 0x0e800000 becomes 0x1cffffff and a value equal to
        // it does not count as below.
        const __m256i l = _mm256_set1_epi32(static_cast<int>(2 * limit - 1));
        // unsigned smallest < l  <=>  min(smallest, l) != l
        const __m256i is_limit = _mm256_cmpeq_epi32(_mm256_min_epu32(smallest, l), l);
        return _mm256_movemask_epi8(is_limit) != -1;
    }

    using wide = __m256d;
    static wide widen_lo(reg a) { return _mm256_cvtps_pd(_mm256_castps256_ps128(a)); }
    static wide widen_hi(reg a) { return _mm256_cvtps_pd(_mm256_extractf128_ps(a, 1)); }
    // The intrinsic takes its high half first, hence hi before lo.
    static reg narrow(wide lo, wide hi) {
        return _mm256_set_m128(_mm256_cvtpd_ps(hi), _mm256_cvtpd_ps(lo));
    }
    // For two widened floats this is exact, since 24 + 24 significand bits fit in a double's 53;
    // narrow then does the only rounding.
    static wide wide_mul(wide a, wide b) { return _mm256_mul_pd(a, b); }
    static wide wide_add(wide a, wide b) { return _mm256_add_pd(a, b); }
    static wide wide_sqrt(wide a) { return _mm256_sqrt_pd(a); }

    // Unlike any_below, zeros count as below here. The ordered comparison is false for NaN, so a
    // single NaN lane makes the result false.
    static bool all_below(reg a, reg b, float limit) {
        const reg sign = _mm256_set1_ps(-0.0f), l = _mm256_set1_ps(limit);
        const reg below = _mm256_and_ps(_mm256_cmp_ps(_mm256_andnot_ps(sign, a), l, _CMP_LT_OQ),
                                        _mm256_cmp_ps(_mm256_andnot_ps(sign, b), l, _CMP_LT_OQ));
        return _mm256_movemask_ps(below) == 0xff;
    }
    template <std::size_t D>
    static constexpr unsigned log2_of = log2_ceil(D);
    using maps = lane_maps<8>;

    static __m256i indices(const int* idx) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(idx));
    }
    // Lane m takes element idx[m] of lo:hi.
    static reg permute(reg lo, reg hi, __m256i idx) {
        // The lane permutes use only the low three bits of an index: 11 selects lane 3 of both
        // inputs, and 11 > 7 then picks the one from hi.
        const __m256 from_hi = _mm256_castsi256_ps(_mm256_cmpgt_epi32(idx, _mm256_set1_epi32(7)));
        return _mm256_blendv_ps(_mm256_permutevar8x32_ps(lo, idx),
                                _mm256_permutevar8x32_ps(hi, idx), from_hi);
    }

    template <std::size_t From, std::size_t To>
    static void regroup(reg& lo, reg& hi) {
        if constexpr (From != To) {
            constexpr unsigned from = log2_ceil(From), to = log2_ceil(To);
            const auto& map = maps::table.regroup[from][to];
            // Both results are formed before either register is overwritten, as each may draw on
            // lo and hi.
            const reg a = permute(lo, hi, indices(map[0]));
            const reg b = permute(lo, hi, indices(map[1]));
            lo = a;
            hi = b;
        }
    }
    template <std::size_t D>
    static reg spread(const float* p) {
        // Only D = 8 reads a single float; the other cases load eight, so eight must be readable
        // at p.
        if constexpr (D == 8)
            return _mm256_set1_ps(*p);
        else if constexpr (D == 1)
            return _mm256_loadu_ps(p);
        else
            return _mm256_permutevar8x32_ps(_mm256_loadu_ps(p),
                                            indices(maps::table.spread[log2_of<D>]));
    }
    template <std::size_t D>
    static reg cycle(const float* p) {
        // Here D = 1 is the single-float read, and the other cases again load eight.
        if constexpr (D == 1)
            return _mm256_set1_ps(*p);
        else if constexpr (D == 8)
            return _mm256_loadu_ps(p);
        else
            return _mm256_permutevar8x32_ps(_mm256_loadu_ps(p),
                                            indices(maps::table.cycle[log2_of<D>]));
    }
};

bool supported() { return __builtin_cpu_supports("avx2"); }

using avx2_simd = widened<avx2_ops>;

}  // namespace

const kernel avx2 = make_kernel<avx2_simd>("avx2", supported);

}  // namespace quorvel::kernels

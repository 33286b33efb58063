// The tables the kernels are prepared with: the permuted responses against the
// reference bank, the bound below which expf is +0, and the twiddle tables
// against the reference transform's recurrence.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/reference/fft.hpp"
#include "engine/reference/filter_bank.hpp"
#include "engine/responses.hpp"
#include "engine/sizes.hpp"
#include "engine/twiddles.hpp"
#include "float_bits.hpp"

namespace quorvel {
namespace {

using testing::bits;
using testing::from_bits;

// The bound is derived from ln(2^-150), computed here in double precision:
// the float below the bound lies below it, the bound itself above.
TEST(ExpfZeroBound, BracketsTheLogarithmOfHalfTheSmallestSubnormal) {
    const double log_half_subnormal = -150.0 * std::log(2.0);
    EXPECT_LT(static_cast<double>(std::nextafter(expf_zero_below, -INFINITY)), log_half_subnormal);
    EXPECT_GT(static_cast<double>(expf_zero_below), log_half_subnormal);
}

// Every float within 2^22 places of the bound on either side, every 4093rd
// float from there down to -infinity, and -infinity: expf gives +0 exactly
// below the bound.
TEST(ExpfZeroBound, SplitsTheFloatsWhereExpfReachesZero) {
    const std::uint32_t at = bits(expf_zero_below);  // negative: larger patterns lie lower
    constexpr std::uint32_t window = 1u << 22;
    std::uint64_t checked = 0;
    auto check = [&](std::uint32_t pattern) {
        const float x = from_bits(pattern);
        const bool zero = bits(::expf(x)) == 0u;
        ASSERT_EQ(zero, x < expf_zero_below) << "expf(" << x << ") = " << ::expf(x);
        ++checked;
    };
    for (std::uint32_t p = at - window; p <= at + window; ++p) check(p);
    for (std::uint32_t p = at + window; p < 0xff800000u; p += 4093) check(p);
    check(0xff800000u);
    EXPECT_GT(checked, 2u * window);
}

struct ResponseCase {
    std::int64_t n;
    std::int64_t j;
    int Q;
};

class PermutedResponse : public ::testing::TestWithParam<ResponseCase> {};

// Bit for bit the reference's gains, gain k at position rev(k), zeros elsewhere.
TEST_P(PermutedResponse, IsTheReferenceResponseBitReversed) {
    const auto [n, j, Q] = GetParam();
    const std::size_t padded = padded_length(n);
    std::vector<float> reference(static_cast<std::size_t>(n));
    if (n > 0) build_response(reference.data(), n, j, Q);
    const std::vector<float> permuted = permuted_response(n, j, Q, padded);
    ASSERT_EQ(permuted.size(), padded);

    std::vector<bool> landed(padded, false);
    const unsigned width = log2_ceil(padded);
    for (std::size_t k = 0; k < reference.size(); ++k) {
        const std::size_t at = bit_reversed(k, width);
        landed[at] = true;
        const bool both_nan = std::isnan(permuted[at]) && std::isnan(reference[k]);
        ASSERT_TRUE(both_nan || bits(permuted[at]) == bits(reference[k]))
            << "bin " << k << ": " << permuted[at] << ", reference " << reference[k];
    }
    for (std::size_t at = 0; at < padded; ++at) {
        if (!landed[at]) {
            ASSERT_EQ(bits(permuted[at]), 0u) << "padding position " << at;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, PermutedResponse,
                         ::testing::Values(
                             // Short rows, where no bin's argument is below the bound.
                             ResponseCase{0, 0, 1}, ResponseCase{1, 0, 1}, ResponseCase{2, 0, 1},
                             ResponseCase{3, 0, 1}, ResponseCase{5, 1, 2},
                             // The first lengths placed sixteen at a time.
                             ResponseCase{16, 1, 1}, ResponseCase{17, 2, 1},
                             // The narrow responses, whose tails are +0 without expf, and the wide
                             // first ones, which have none.
                             ResponseCase{4096, 0, 1}, ResponseCase{4096, 5, 1},
                             ResponseCase{4093, 7, 1}, ResponseCase{65536, 2, 1},
                             ResponseCase{65533, 15, 2}, ResponseCase{100000, 7, 1},
                             ResponseCase{300001, 11, 1},
                             // Negative Q: centres above pi; t = j/Q large: infinite widths, every
                             // gain +0 below the peak threshold; j/Q >= 150: NaN at bin 0.
                             ResponseCase{1000, 3, -1}, ResponseCase{1000, 130, 1},
                             ResponseCase{1000, 151, 1}, ResponseCase{777, 40, 3}),
                         [](const auto& param_info) {
                             const ResponseCase& c = param_info.param;
                             return "n" + std::to_string(c.n) + "_j" + std::to_string(c.j) + "_Q" +
                                    (c.Q < 0 ? "minus" + std::to_string(-c.Q)
                                             : std::to_string(c.Q));
                         });

// Entry q of stage s in each direction is the twiddle the reference
// transform's recurrence reaches at butterfly q (std::complex products from
// the same stage root), forward ones at rev(q); the bounds the kernels rely
// on are those of a plain scan of every entry, and the scale 1/sqrtf(size).
// The same holds of the tables of a longer length seen at a shorter one.
void expect_reference_tables(const twiddle_view& t, std::size_t size) {
    ASSERT_EQ(t.size, size);
    ASSERT_EQ(t.log2_size, log2_ceil(size));
    EXPECT_EQ(bits(t.scale), bits(1.0f / ::sqrtf(static_cast<float>(size))));
    bool moderate = true, bounded = true;
    for (const float* table : {t.forward_re, t.forward_im, t.inverse_re, t.inverse_im}) {
        for (std::size_t i = 1; i < size; ++i) {
            if (table[i] != 0.0f && std::fabs(table[i]) < 0x1p-28f) moderate = false;
            if (!(std::fabs(table[i]) <= 1.125f)) bounded = false;
        }
    }
    EXPECT_EQ(t.moderate, moderate) << size;
    EXPECT_EQ(t.finite_below != 0.0f, bounded) << size;
    for (unsigned s = 1; s <= t.log2_size; ++s) {
        const std::size_t half = std::size_t{1} << (s - 1);
        for (const bool inverse : {false, true}) {
            const std::complex<float> root = detail::stage_root(2 * half, inverse);
            std::complex<float> w(1.0f, 0.0f);
            const float* re = inverse ? t.inverse_re : t.forward_re;
            const float* im = inverse ? t.inverse_im : t.forward_im;
            for (std::size_t q = 0; q < half; ++q) {
                const std::size_t at = half + (inverse ? q : bit_reversed(q, s - 1));
                ASSERT_EQ(bits(re[at]), bits(w.real())) << size << " stage " << s << " q " << q;
                ASSERT_EQ(bits(im[at]), bits(w.imag())) << size << " stage " << s << " q " << q;
                w = w * root;
            }
        }
    }
}

TEST(TwiddleTables, HoldTheReferenceRecurrence) {
    const twiddle_tables longest(std::size_t{1} << 20);
    for (const std::size_t size : {1u, 2u, 4u, 8u, 64u, 4096u, 1u << 17, 1u << 20}) {
        SCOPED_TRACE("size " + std::to_string(size));
        const twiddle_tables own(size);
        expect_reference_tables(own.view(), size);
        if (HasFatalFailure()) return;
        expect_reference_tables(longest.view(size), size);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace quorvel

// cpu_fft: exact values where the transform's steps can be followed by hand,
// a float64 DFT elsewhere.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/reference/fft.hpp"
#include "float_bits.hpp"

namespace quorvel {
namespace {

using testing::bits;
using testing::from_bits;
using signal = std::vector<sample>;

// Runs cpu_fft in place on short signals and checks the result in one of two ways. Where the
// rounding steps are known, expect_same compares bits, so signed zeros and NaN payloads count. For
// random signals the output is compared with reference_dft, or with the input after a round trip,
// within the error that tolerance allows. The remaining tests cover refused lengths and the spread
// of non-finite values.
constexpr float inf = std::numeric_limits<float>::infinity();
// The payload 0x1234 lets a bit comparison tell this NaN from one that arithmetic created.
const float nan_payload = from_bits(0x7fc01234u);

void expect_same(const signal& actual, const signal& expected) {
    // A fatal failure leaves only this helper, not the calling test, but it keeps the loop from
    // indexing past a shorter expected signal.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        SCOPED_TRACE("sample " + std::to_string(i));
        EXPECT_SAME_BITS(actual[i].real(), expected[i].real());
        EXPECT_SAME_BITS(actual[i].imag(), expected[i].imag());
    }
}

// The leading :: is needed: inside quorvel, plain testing names the helper namespace
// quorvel::testing.
class LengthOne : public ::testing::TestWithParam<bool> {};

TEST_P(LengthOne, MultipliesByExactlyOne) {
    // The scale has to be applied to each part separately. A full complex product with (1, 0)
    // would turn the imaginary -0 into 3 * 0 + -0 * 1 = +0, and an infinite real part would make
    // it NaN. The smallest subnormal, from_bits(1), would be lost if subnormals were flushed to
    // zero.
    for (const float v : {3.0f, -0.0f, nan_payload, -inf, from_bits(1)}) {
        signal a{{v, -0.0f}};
        cpu_fft(a, GetParam());
        expect_same(a, {{v, -0.0f}});
    }
}

INSTANTIATE_TEST_SUITE_P(BothDirections, LengthOne, ::testing::Bool());

TEST(LengthTwo, ScalesByTheSingleReciprocalSquareRoot) {
    // The reciprocal is rounded first and then multiplied in; dividing by the root instead can
    // differ in the last bit. For the ramp the butterfly gives 1 + 2 = 3 and 1 - 2 = -1 before
    // scaling.
    const float s = 1.0f / std::sqrt(2.0f);
    signal impulse{{1, 0}, {0, 0}};
    cpu_fft(impulse, false);
    expect_same(impulse, {{s, 0}, {s, 0}});

    signal ramp{{1, 0}, {2, 0}};
    cpu_fft(ramp, false);
    expect_same(ramp, {{3.0f * s, 0}, {-s, 0}});
}

TEST(LengthFour, ImpulseAndConstantAreExact) {
    signal impulse{{1, 0}, {0, 0}, {0, 0}, {0, 0}};
    cpu_fft(impulse, false);
    expect_same(impulse, {{0.5f, 0}, {0.5f, 0}, {0.5f, 0}, {0.5f, 0}});

    signal constant{{1, 0}, {1, 0}, {1, 0}, {1, 0}};
    cpu_fft(constant, false);
    // The four ones add up to 4, and the scale 1 / sqrt(4) makes that 2. The cancelled bins must
    // be +0, as -0 has other bits.
    expect_same(constant, {{2, 0}, {0, 0}, {0, 0}, {0, 0}});
}

// The len-4 twiddle is (cos, sin) of -2pi/4 in single precision; its cosine is
// a tiny negative number, not 0, and the recurrence carries it into bins 1 and 3.
TEST(LengthFour, DelayedImpulseCarriesTheRootsTinyCosine) {
    float sine = 0;
    float cosine = 0;
    ::sincosf(-6.2831855f / 4.0f, &sine, &cosine);
    // The float 6.2831855 is slightly above 2pi, so a quarter of it lies just past pi/2, where the
    // cosine is negative.
    ASSERT_LT(cosine, 0.0f);
    ASSERT_GT(cosine, -1e-7f);
    const float c = cosine * 0.5f;

    signal forward{{0, 0}, {1, 0}, {0, 0}, {0, 0}};
    cpu_fft(forward, false);
    // An impulse at index 1 puts the powers 1, w, -1, -w of the root w = (cosine, -1) into the
    // bins, each then halved. The inverse flips only the sine, so its real parts stay the same.
    expect_same(forward, {{0.5f, 0}, {c, -0.5f}, {-0.5f, 0}, {-c, 0.5f}});

    signal inverse{{0, 0}, {1, 0}, {0, 0}, {0, 0}};
    cpu_fft(inverse, true);
    expect_same(inverse, {{0.5f, 0}, {c, 0.5f}, {-0.5f, 0}, {-c, -0.5f}});
}

// The plain product formula gives (NaN, NaN) for (+inf, NaN) * (1, 0); the
// C99 recovery of std::complex turns it back into (+inf, NaN).
TEST(ComplexProduct, RecoversInfinityFromNaNPair) {
    // Volatile reads keep the product from being folded at compile time.
    volatile float re = inf;
    volatile float im = std::numeric_limits<float>::quiet_NaN();
    const sample product = sample(re, im) * sample(1.0f, 0.0f);
    EXPECT_EQ(product.real(), inf);
    EXPECT_TRUE(std::isnan(product.imag()));

    signal a{{0, 0}, {inf, std::numeric_limits<float>::quiet_NaN()}};
    cpu_fft(a, false);
    // Scaling leaves infinity unchanged, so bin 0 is 0 + inf and bin 1 is 0 - inf. Without the
    // recovery both real parts would be NaN.
    const float scaled = inf * (1.0f / std::sqrt(2.0f));
    EXPECT_EQ(a[0].real(), scaled);
    EXPECT_TRUE(std::isnan(a[0].imag()));
    EXPECT_EQ(a[1].real(), -scaled);
    EXPECT_TRUE(std::isnan(a[1].imag()));
}

class NotAPowerOfTwo : public ::testing::TestWithParam<std::size_t> {};

TEST_P(NotAPowerOfTwo, IsRefusedWithTheSequenceUnchanged) {
    signal a(GetParam());
    // Distinct real parts make any reordering visible, not just scaling. The second direction
    // reuses the same array, so it also depends on the first refusal having left it alone.
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = {static_cast<float>(i), -1.0f};
    const signal before = a;
    for (const bool inverse : {false, true}) {
        try {
            cpu_fft(a, inverse);
            ADD_FAILURE() << "no exception for length " << a.size();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "cpu_fft: length must be a power of 2");
        }
        expect_same(a, before);
    }
}

// Length 0 needs its own refusal, because the usual test n & (n - 1) == 0 accepts it. 4095 and
// 4097 sit on either side of a valid length.
INSTANTIATE_TEST_SUITE_P(Lengths, NotAPowerOfTwo,
                         ::testing::Values(0, 3, 5, 6, 7, 12, 1000, 4095, 4097));

signal random_signal(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> normal;
    signal a(n);
    // Braces fix the order of the two draws, real part first. The standard does not fix the
    // algorithm of normal_distribution, so expected values are derived from the signal and not
    // stored.
    for (auto& v : a) v = {normal(gen), normal(gen)};
    return a;
}

// Reference: the unitary DFT in double precision.
std::vector<std::complex<double>> reference_dft(const signal& x, bool inverse) {
    const std::size_t n = x.size();
    const double sign = inverse ? 1.0 : -1.0;
    std::vector<std::complex<double>> out(n);
    for (std::size_t k = 0; k < n; ++k) {
        std::complex<double> sum = 0;
        for (std::size_t m = 0; m < n; ++m) {
            // Reducing k * m modulo n in integers is exact and keeps the angle within one turn.
            // For n = 4096 and k = m = 4095 the product 16769025 reduces to 1.
            const double angle =
                sign * 2.0 * M_PI * static_cast<double>((k * m) % n) / static_cast<double>(n);
            sum += std::complex<double>(x[m]) * std::polar(1.0, angle);
        }
        // Both directions divide by sqrt(n), so one undoes the other without a further 1/n.
        out[k] = sum / std::sqrt(static_cast<double>(n));
    }
    return out;
}

double max_abs(const signal& a) {
    double m = 0;
    // std::max keeps m when the new value is NaN, so NaN samples are skipped; an empty signal
    // gives 0.
    for (const auto& v : a) m = std::max(m, static_cast<double>(std::abs(v)));
    return m;
}

class PowerOfTwo : public ::testing::TestWithParam<std::size_t> {};

// Float32 budget: a few units in the last place per stage, plus the drift of
// the twiddle recurrence, which grows about linearly with the len/2 steps of a
// block (measured near n/12 ulp).  For small n this is a few ulp of the largest
// value; a wrong sign, order or scale misses it by orders of magnitude.
double tolerance(std::size_t n, double scale) {
    // For n = 4096 this is 48 + 512 = 560 epsilons, about 6.7e-5 times scale; for n = 1 only an
    // eighth of an epsilon remains.
    const double steps = 4.0 * std::log2(static_cast<double>(n)) + static_cast<double>(n) / 8.0;
    return steps * std::numeric_limits<float>::epsilon() * scale;
}

TEST_P(PowerOfTwo, MatchesTheDoubleDFTInBothDirections) {
    const std::size_t n = GetParam();
    for (const bool inverse : {false, true}) {
        const signal x = random_signal(n, static_cast<unsigned>(n));
        signal y = x;
        cpu_fft(y, inverse);
        const auto expected = reference_dft(x, inverse);
        // The budget follows the largest bin, since a bin near zero still carries rounding errors
        // from the larger values mixed into it.
        const double tol = tolerance(n, max_abs(y));
        for (std::size_t k = 0; k < n; ++k) {
            ASSERT_NEAR(y[k].real(), expected[k].real(), tol) << "bin " << k;
            ASSERT_NEAR(y[k].imag(), expected[k].imag(), tol) << "bin " << k;
        }
    }
}

// A round trip alone would still pass if the two directions were swapped; the comparison with the
// double DFT catches that.
TEST_P(PowerOfTwo, ForwardThenInverseGivesTheInputBack) {
    const std::size_t n = GetParam();
    const signal x = random_signal(n, 7u + static_cast<unsigned>(n));
    signal y = x;
    cpu_fft(y, false);
    cpu_fft(y, true);
    const double tol = tolerance(n, max_abs(x));
    for (std::size_t k = 0; k < n; ++k) {
        ASSERT_NEAR(y[k].real(), x[k].real(), tol) << "sample " << k;
        ASSERT_NEAR(y[k].imag(), x[k].imag(), tol) << "sample " << k;
    }
}

TEST_P(PowerOfTwo, OneNonFiniteValueReachesEveryOutput) {
    const std::size_t n = GetParam();
    if (n < 2) GTEST_SKIP() << "a single sample only meets itself";
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), inf, -inf}) {
        signal a = random_signal(n, 3);
        a[n / 3] = {a[n / 3].real(), bad};
        cpu_fft(a, false);
        for (std::size_t k = 0; k < n; ++k) {
            // One non-finite part is enough, because an infinity placed in the imaginary part can
            // leave the real part finite, as at n = 2. Opposite infinities that meet give NaN,
            // which also counts.
            ASSERT_FALSE(std::isfinite(a[k].real()) && std::isfinite(a[k].imag())) << "bin " << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, PowerOfTwo,
                         ::testing::Values(1, 2, 4, 8, 16, 64, 256, 1024, 4096));

}  // namespace
}  // namespace quorvel

// build_filter_bank: worked banks, the regimes of extreme scale factors and the
// size limits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/reference/filter_bank.hpp"
#include "float_bits.hpp"

namespace quorvel {
namespace {

constexpr float pi = 3.1415927f;
constexpr float peak = 0.98f;

// E(u) = expf(-u^2/2) for a distance u from the centre, as float32 steps.
float E(float u) { return ::expf((u * -0.5f) * u); }

// Float64 model of response j: a Gaussian centred on pi*2^(-j/Q) with width
// 1.25*2^(-j/Q) on the n-point grid folded into (-pi, pi], peak scaled to 0.98.
struct model_sample {
    double value;
    double x;     // distance from the centre in units of the width
    double beta;  // the response's inverse width
};

std::vector<model_sample> model_response(std::int64_t n, std::int64_t j, int Q) {
    const double t = static_cast<double>(j) / Q;
    const double centre = M_PI * std::exp2(-t);
    const double inverse_width = 0.8 * std::exp2(t);
    std::vector<model_sample> r(static_cast<std::size_t>(n));
    double m = 0;
    for (std::int64_t k = 0; k < n; ++k) {
        double omega = 2.0 * M_PI * static_cast<double>(k) / static_cast<double>(n);
        if (omega > M_PI + 1e-9) omega -= 2.0 * M_PI;
        const double x = (omega - centre) * inverse_width;
        r[static_cast<std::size_t>(k)] = {std::exp(-0.5 * x * x), x, inverse_width};
        m = std::max(m, r[static_cast<std::size_t>(k)].value);
    }
    for (auto& s : r) s.value *= 0.98 / m;
    return r;
}

// The float32 steps round omega (to a few ulp of 2pi, which the fold to
// negative frequencies keeps), the centre and the width, so x carries an
// absolute error of a few ulp times (|x| + 2pi*beta), and exp(-x^2/2) that
// error times |x| relative to its value.  Deep in the tail the values are
// subnormal and only absolutely accurate.
void expect_close_to_model(const filter_bank& bank, std::int64_t j, int Q) {
    const auto expected = model_response(bank.length(), j, Q);
    const float* actual = bank[j];
    for (std::size_t k = 0; k < expected.size(); ++k) {
        const auto [value, x, beta] = expected[k];
        const double dx = std::abs(x) + 2.0 * M_PI * beta;
        const double tol =
            8.0 * std::numeric_limits<float>::epsilon() * (1.0 + std::abs(x) * dx) * value +
            8.0 * std::numeric_limits<float>::denorm_min();
        EXPECT_NEAR(actual[k], value, tol) << "response " << j << ", sample " << k;
    }
}

TEST(FilterBank, EmptyRowsGiveEmptyResponses) {
    const filter_bank bank = build_filter_bank(0, 3, 2);
    EXPECT_EQ(bank.size(), 6);
    EXPECT_EQ(bank.length(), 0);
}

TEST(FilterBank, SingleSampleIsNormalisedToThePeak) {
    // omega = 0 lies 0.8*pi (in units of the width) below every centre.
    const filter_bank bank = build_filter_bank(1, 4, 2);
    ASSERT_EQ(bank.size(), 8);
    ASSERT_EQ(bank.length(), 1);
    const float raw = E((0.0f - pi) * 0.8f);
    EXPECT_SAME_BITS(bank[0][0], (peak / raw) * raw);
    for (std::int64_t j = 0; j < 8; ++j) EXPECT_NEAR(bank[j][0], peak, 1e-7f);
}

TEST(FilterBank, TwoSamplesPutTheSecondOnTheCentre) {
    const filter_bank bank = build_filter_bank(2, 1, 1);
    ASSERT_EQ(bank.size(), 1);
    const std::vector<float> expected{peak * E((0.0f - pi) * 0.8f), peak};
    for (std::size_t k = 0; k < 2; ++k) EXPECT_SAME_BITS(bank[0][k], expected[k]);
}

TEST(FilterBank, FourSamplesFoldTheLastOntoNegativeFrequency) {
    // Grid 0, pi/2, pi, 3pi/2 -> -pi/2; the centre pi is sample 2, so g = 0.98.
    const filter_bank bank = build_filter_bank(4, 1, 1);
    const float half_pi = 1.5707964f;
    const std::vector<float> expected{peak * E((0.0f - pi) * 0.8f), peak * E((half_pi - pi) * 0.8f),
                                      peak, peak * E((-half_pi - pi) * 0.8f)};
    ASSERT_EQ(bank.size(), 1);
    for (std::size_t k = 0; k < 4; ++k) EXPECT_SAME_BITS(bank[0][k], expected[k]);
    EXPECT_GT(bank[0][1], bank[0][3]);
}

TEST(FilterBank, EightSamplesTwoOctaves) {
    const filter_bank bank = build_filter_bank(8, 2, 1);
    ASSERT_EQ(bank.size(), 2);
    EXPECT_SAME_BITS(bank[0][4], peak);  // centre pi
    EXPECT_SAME_BITS(bank[1][2], peak);  // centre pi/2
    for (std::int64_t j = 0; j < 2; ++j) expect_close_to_model(bank, j, 1);
    // Negative frequencies take only the Gaussian's tail.
    for (std::size_t k = 5; k < 8; ++k) EXPECT_LT(bank[1][k], bank[1][8 - k]);
}

TEST(FilterBank, ThreeSamplesHaveNoSampleOnTheCentre) {
    const filter_bank bank = build_filter_bank(3, 1, 1);
    const float m = E(0.8f * pi / 3.0f);
    ASSERT_EQ(bank.size(), 1);
    EXPECT_NEAR(bank[0][0], 0.98 * E(0.8f * pi) / m, 1e-7);
    EXPECT_NEAR(bank[0][1], 0.98, 1.2e-7);
    EXPECT_NEAR(bank[0][2], 0.98 * E(4.0f * pi / 3.0f) / m, 1e-7);
}

struct BankCase {
    std::int64_t n;
    int J;
    int Q;
};

class MatchesModel : public ::testing::TestWithParam<BankCase> {};

TEST_P(MatchesModel, EveryResponse) {
    const auto [n, J, Q] = GetParam();
    const filter_bank bank = build_filter_bank(n, J, Q);
    ASSERT_EQ(bank.size(), J * Q);
    ASSERT_EQ(bank.length(), n);
    for (std::int64_t j = 0; j < J * Q; ++j) expect_close_to_model(bank, j, Q);
}

INSTANTIATE_TEST_SUITE_P(Banks, MatchesModel,
                         ::testing::Values(BankCase{16, 1, 1}, BankCase{64, 4, 2},
                                           BankCase{100, 3, 3}, BankCase{1024, 8, 1},
                                           BankCase{257, 2, 4}),
                         [](const auto& param_info) {
                             return "n" + std::to_string(param_info.param.n) + "_J" +
                                    std::to_string(param_info.param.J) + "_Q" +
                                    std::to_string(param_info.param.Q);
                         });

TEST(FilterBank, NoCountFromAZeroFactor) {
    EXPECT_TRUE(build_filter_bank(16, 0, 5).empty());
    EXPECT_TRUE(build_filter_bank(16, 5, 0).empty());
    EXPECT_TRUE(build_filter_bank(16, 0, 0).empty());
}

// Both negative: t = j/Q <= 0, so centres sit at or above pi and responses widen.
TEST(FilterBank, BothNegativeRunTheSameStepsWithNonPositiveT) {
    const filter_bank negative = build_filter_bank(32, -2, -1);
    const filter_bank positive = build_filter_bank(32, 1, 1);
    ASSERT_EQ(negative.size(), 2);
    for (std::size_t k = 0; k < 32; ++k) EXPECT_SAME_BITS(negative[0][k], positive[0][k]);
    // Response 1: centre 2pi, width doubled; the grid's largest value is at pi.
    const double beta = 0.4;
    std::vector<double> model(32);
    for (std::size_t k = 0; k < 32; ++k) {
        double omega = 2.0 * M_PI * static_cast<double>(k) / 32.0;
        if (omega > M_PI + 1e-9) omega -= 2.0 * M_PI;
        const double x = (omega - 2.0 * M_PI) * beta;
        model[k] = std::exp(-0.5 * x * x);
    }
    for (std::size_t k = 0; k < 32; ++k) {
        EXPECT_NEAR(negative[1][k], 0.98 * model[k] / model[16], 1e-6) << k;
    }
}

// From j/Q = 128 on the inverse width 2^t is infinite and every sample is 0;
// from j/Q = 150 on the centre 2^-t * pi is 0 as well and sample 0 becomes
// (0 - 0) * inf = NaN.  A peak of 0 is not normalised.
TEST(FilterBank, ExtremeScaleFactors) {
    const filter_bank bank = build_filter_bank(8, 160, 1);
    for (std::int64_t j = 128; j < 150; ++j) {
        for (std::size_t k = 0; k < 8; ++k) EXPECT_SAME_BITS(bank[j][k], 0.0f) << j << " " << k;
    }
    for (std::int64_t j = 150; j < 160; ++j) {
        EXPECT_TRUE(std::isnan(bank[j][0])) << j;
        for (std::size_t k = 1; k < 8; ++k) EXPECT_SAME_BITS(bank[j][k], 0.0f) << j << " " << k;
    }
    // Below 128 every response still has a normalised peak.
    for (std::int64_t j = 0; j < 128; ++j) {
        float m = 0;
        for (std::size_t k = 0; k < 8; ++k) m = std::max(m, bank[j][k]);
        EXPECT_NEAR(m, 0.98f, 1e-7f) << j;
    }
}

// The vector cascade relies on every gain lying in [0, 1] or being NaN: with
// such gains a layer's growth, and so whether a row can overflow, follows
// from the row alone.
TEST(FilterBank, GainsLieInTheUnitIntervalOrAreNaN) {
    for (const auto& [n, J, Q] : std::vector<BankCase>{{1, 4, 2},
                                                       {2, 1, 1},
                                                       {3, 2, 1},
                                                       {100, 3, 3},
                                                       {1024, 8, 1},
                                                       {4096, 12, 4},
                                                       {32, -2, -1},
                                                       {64, -3, -2},
                                                       {8, 160, 1},
                                                       {65536, 2, 1}}) {
        const filter_bank bank = build_filter_bank(n, J, Q);
        for (std::int64_t j = 0; j < bank.size(); ++j) {
            for (std::int64_t k = 0; k < n; ++k) {
                const float g = bank[j][static_cast<std::size_t>(k)];
                EXPECT_TRUE(std::isnan(g) || (g >= 0.0f && g <= 1.0f))
                    << "n " << n << ", J " << J << ", Q " << Q << ": gain " << j << "," << k
                    << " is " << g;
            }
        }
    }
}

struct LimitCase {
    std::int64_t n;
    int J;
    int Q;
    const char* message;  // nullptr: std::bad_alloc
};

class Limits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(Limits, AreRefusedBeforeAllocating) {
    const auto [n, J, Q, message] = GetParam();
    if (message == nullptr) {
        EXPECT_THROW(build_filter_bank(n, J, Q), std::bad_alloc);
        return;
    }
    try {
        build_filter_bank(n, J, Q);
        ADD_FAILURE() << "no exception";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), message);
    }
}

constexpr const char* too_long = "cannot create std::vector larger than max_size()";
constexpr const char* too_many = "vector::_M_fill_insert";

INSTANTIATE_TEST_SUITE_P(
    Cases, Limits,
    ::testing::Values(LimitCase{536870912, 1, 1, too_long},
                      LimitCase{536870912, -1, 1, too_long},  // the length is checked first
                      LimitCase{536870912, 0, 1, too_long}, LimitCase{16, -1, 1, too_many},
                      LimitCase{16, 3, -2, too_many}, LimitCase{0, 178956971, 1, too_many},
                      LimitCase{0, 65536, 65536, too_many},   // 2^32: wraps to 0 in 32 bits
                      LimitCase{0, -65536, 65536, too_many},  // -2^32: wraps to 0 in 32 bits
                      LimitCase{0, 46341, 46341, too_many},   // wraps to a negative 32-bit count
                      LimitCase{65536, 1000, 1000, nullptr},  // 262 GB
                      LimitCase{536870911, 2, 1, nullptr},    // two responses of 2 GiB
                      LimitCase{1, 178956970, 1, nullptr}),   // 16 bytes a response: 2.9 GB
    [](const auto& param_info) { return "case" + std::to_string(param_info.index); });

// The largest count is accepted when the responses are empty: 12 bytes of
// bookkeeping each stay below 2^31 bytes.
TEST(FilterBank, LargestCountOfEmptyResponsesIsBuilt) {
    EXPECT_EQ(build_filter_bank(0, 178956970, 1).size(), 178956970);
    EXPECT_EQ(build_filter_bank(0, -2, -89478485).size(), 178956970);
}

}  // namespace
}  // namespace quorvel

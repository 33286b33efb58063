// The complex band outputs are the reference layer's values before its
// modulus, bit for bit: cpu_fft forward on the zero-padded row, the weighting
// by response j of build_filter_bank (bins from n on by 0.0), cpu_fft inverse.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/band_outputs.hpp"
#include "engine/reference/fft.hpp"
#include "engine/reference/filter_bank.hpp"
#include "engine/sizes.hpp"
#include "float_bits.hpp"

namespace quorvel {
namespace {

using testing::bits;

// Any NaN matches any other NaN, since payloads may differ between the two computations;
// everything else must agree in every bit, so +0.0 and -0.0 count as different.
bool same_value(float a, float b) { return (std::isnan(a) && std::isnan(b)) || bits(a) == bits(b); }

// Band j of one row, the reference's steps one by one.
std::vector<sample> reference_band(const std::vector<float>& row, const filter_bank& bank,
                                   std::int64_t j) {
    const std::size_t n = row.size();
    // cpu_fft throws unless the length is a power of two, so a row of 1000 samples gets a buffer
    // of 1024; the samples past the row start at zero.
    std::vector<sample> buffer(padded_length(static_cast<std::int64_t>(n)));
    for (std::size_t k = 0; k < n; ++k) buffer[k] = sample(row[k], 0.0f);
    cpu_fft(buffer, false);
    const float* h = bank[j];
    for (std::size_t k = 0; k < buffer.size(); ++k) {
        // The bank holds only n gains, so bins from n on must not read h. They are multiplied by
        // 0.0f rather than set to zero because the product keeps the sign of a negative part and
        // turns an infinite or NaN part into NaN. Each part is scaled on its own, which keeps a
        // full complex product from mixing the two.
        buffer[k] = k < n ? sample(buffer[k].real() * h[k], h[k] * buffer[k].imag())
                          : sample(buffer[k].real() * 0.0f, buffer[k].imag() * 0.0f);
    }
    cpu_fft(buffer, true);
    // The padding takes part in both transforms but is no output; only the row's own n samples are
    // compared.
    buffer.resize(n);
    return buffer;
}

struct BandCase {
    std::string name;
    std::int64_t n;
    int J, Q;
    // Applied to the random rows: values that reach the recovery of
    // C99's complex multiplication.
    void (*spoil)(std::vector<std::vector<float>>& rows);
};

class Bands : public ::testing::TestWithParam<BandCase> {};

TEST_P(Bands, AreTheReferenceLayersValuesBeforeTheModulus) {
    const BandCase& c = GetParam();
    // Seeding with the length gives a case the same rows on every run, so a failure can be
    // reproduced.
    std::mt19937 gen(static_cast<unsigned>(c.n));
    std::normal_distribution<float> normal(0.0f, 3.0f);
    std::vector<std::vector<float>> rows(3, std::vector<float>(static_cast<std::size_t>(c.n)));
    for (auto& row : rows)
        for (float& v : row) v = normal(gen);
    if (c.spoil != nullptr) c.spoil(rows);

    const auto cols = static_cast<std::size_t>(c.n);
    std::vector<float> dense;
    for (const auto& row : rows) dense.insert(dense.end(), row.begin(), row.end());
    const std::int64_t bands = band_count(c.n, c.J, c.Q);
    std::vector<std::complex<float>> out(rows.size() * static_cast<std::size_t>(bands) * cols);
    // The rows lie back to back, so the step from row to row is cols floats in bytes: 4000 for
    // 1000 samples.
    const strided_rows in(dense.data(), static_cast<std::int64_t>(rows.size()), c.n,
                          static_cast<std::ptrdiff_t>(cols * sizeof(float)), sizeof(float), true);
    band_outputs(in, c.J, c.Q, out.data(), {});

    const filter_bank bank = build_filter_bank(c.n, c.J, c.Q);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (std::int64_t j = 0; j < bands; ++j) {
            const std::vector<sample> expected = reference_band(rows[r], bank, j);
            // Output is ordered by row, then band, then sample. With 12 bands of 1000 samples, row
            // 1, band 2 starts at (1 * 12 + 2) * 1000 = 14000.
            const std::complex<float>* got =
                out.data() +
                (r * static_cast<std::size_t>(bands) + static_cast<std::size_t>(j)) * cols;
            for (std::size_t k = 0; k < cols; ++k) {
                if (!same_value(got[k].real(), expected[k].real()) ||
                    !same_value(got[k].imag(), expected[k].imag())) {
                    // FAIL returns from the test body, so a case reports just its first differing
                    // sample.
                    FAIL() << "row " << r << ", band " << j << ", sample " << k << ": " << got[k]
                           << ", reference " << expected[k];
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Bands,
    ::testing::Values(
        BandCase{"one_sample", 1, 1, 1, nullptr}, BandCase{"three_samples", 3, 2, 1, nullptr},
        BandCase{"power_of_two", 256, 5, 2, nullptr}, BandCase{"padded", 1000, 4, 3, nullptr},
        BandCase{"nan", 100, 3, 1, [](auto& rows) { rows[1][50] = std::nanf(""); }},
        BandCase{"infinity", 64, 3, 2,
                 [](auto& rows) { rows[0][7] = std::numeric_limits<float>::infinity(); }},
        BandCase{"overflow", 128, 2, 1,
                 [](auto& rows) {
                     // Finite input whose transform overflows: bin 0 would be 128 * 3e38 /
                     // sqrt(128), about 3.4e39, beyond the largest float of about 3.4e38.
                     for (float& v : rows[2]) v = 3e38f;
                 }}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(BandCount, RefusesBanksWithoutResponsesAndBeyondTheLimits) {
    EXPECT_EQ(band_count(100, 8, 2), 16);
    // A zero or negative filter count is an invalid argument here, whereas build_filter_bank
    // returns an empty bank for zero and throws std::length_error for a negative count.
    EXPECT_THROW(band_count(100, 0, 3), std::invalid_argument);
    EXPECT_THROW(band_count(100, 4, -1), std::invalid_argument);
    EXPECT_THROW(band_count(100, 1 << 20, 1 << 10), std::length_error);
    EXPECT_THROW(band_count(std::int64_t{1} << 28, 1, 1), std::length_error);
}

TEST(BandOutputs, EmptyRowsWriteNothing) {
    const float row = 0.0f;
    const strided_rows none(&row, 0, 1, 4, 4, true);
    // Neither zero rows nor rows of zero samples leave anything to store, so the output pointer
    // may be null.
    band_outputs(none, 2, 1, nullptr, {});
    const strided_rows empty(&row, 3, 0, 0, 4, true);
    band_outputs(empty, 2, 1, nullptr, {});
}

}  // namespace
}  // namespace quorvel

// Every vector kernel the processor runs gives the reference cascade's
// results bit for bit (NaN in the same places; NaN payloads may differ).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/aligned.hpp"
#include "engine/cascade.hpp"
#include "engine/kernels/kernels.hpp"
#include "engine/responses.hpp"
#include "engine/sizes.hpp"
#include "engine/twiddles.hpp"
#include "float_bits.hpp"

namespace quorvel {
namespace {

using testing::bits;
using testing::from_bits;

const kernels::kernel* kernel_named(const std::string& name) {
    for (const kernels::kernel* k : kernels::all_kernels()) {
        if (name == k->name) return k;
    }
    return nullptr;
}

class Kernel : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        k_ = kernel_named(GetParam());
        if (k_ == nullptr) GTEST_SKIP() << GetParam() << " is not built for this processor family";
        if (!k_->supported()) GTEST_SKIP() << GetParam() << " is not supported by this processor";
    }
    const kernels::kernel* k_ = nullptr;
};

bool same_value(float a, float b) { return (std::isnan(a) && std::isnan(b)) || bits(a) == bits(b); }

// Runs one row through the kernel and through the reference and compares all
// padded samples, the padding's moduli included.
void expect_identical(const kernels::kernel& k, const std::vector<float>& row, int J, int Q,
                      int depth) {
    const auto n = static_cast<std::int64_t>(row.size());
    const WSTConfigWrapper cfg{J, Q, depth, false, 0.0f};

    std::vector<sample> reference(padded_length(n));
    for (std::size_t i = 0; i < row.size(); ++i) reference[i] = sample(row[i], 0.0f);
    apply_layers(reference, build_filter_bank(n, J, Q), depth, n);

    const cascade layers(cfg, 1, n, k);
    ASSERT_EQ(layers.padded_length(), reference.size());
    std::vector<float> re(reference.size(), 0.0f), im(reference.size(), 0.0f);
    std::copy(row.begin(), row.end(), re.begin());
    layers.run(re.data(), im.data());

    for (std::size_t i = 0; i < reference.size(); ++i) {
        if (!same_value(re[i], reference[i].real()) || bits(im[i]) != bits(reference[i].imag())) {
            FAIL() << k.name << ": n " << n << ", J " << J << ", Q " << Q << ", depth " << depth
                   << ": sample " << i << " is (" << re[i] << ", " << im[i] << "), reference ("
                   << reference[i].real() << ", " << reference[i].imag() << ")";
        }
    }
}

std::vector<float> random_row(std::size_t n, std::mt19937& gen, float scale) {
    std::normal_distribution<float> normal(0.0f, scale);
    std::vector<float> row(n);
    for (float& v : row) v = normal(gen);
    return row;
}

TEST_P(Kernel, RandomRowsOfEveryLength) {
    std::mt19937 gen(1234);
    for (unsigned bits_p = 0; bits_p <= 17; ++bits_p) {
        const std::size_t p = std::size_t{1} << bits_p;
        std::vector<std::size_t> lengths{p};
        if (p >= 2) lengths.push_back(p / 2 + 1);
        if (p >= 8) lengths.push_back(p - 3);
        const std::vector<int> depths =
            p <= 1024 ? std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8} : std::vector<int>{1, 3};
        for (const std::size_t n : lengths) {
            for (const int depth : depths) {
                SCOPED_TRACE("n " + std::to_string(n) + " depth " + std::to_string(depth));
                const int J = 1 + static_cast<int>(gen() % 9);
                const int Q = 1 + static_cast<int>(gen() % 3);
                expect_identical(*k_, random_row(n, gen, 1.0f), J, Q, depth);
                if (HasFatalFailure()) return;
            }
        }
    }
}

// Rows longer than the caches, which the kernels run in sections between
// passes over the whole row: beyond 2^17 and beyond 2^20 samples.
TEST_P(Kernel, LongRows) {
    std::mt19937 gen(4321);
    for (const auto& [n, depth] : std::vector<std::pair<std::size_t, int>>{
             {(std::size_t{1} << 18) - 3, 2}, {(std::size_t{1} << 20) + 5, 1}}) {
        SCOPED_TRACE("n " + std::to_string(n));
        expect_identical(*k_, random_row(n, gen, 1.0f), 8, 1, depth);
        if (HasFatalFailure()) return;
    }
}

// Values that take the rare paths: NaN with payloads (C99 recovery of the
// complex product), infinities, subnormals, signed zeros, and magnitudes whose
// squares overflow or underflow in single precision.
std::vector<float> special_row(std::size_t n, std::mt19937& gen) {
    const std::vector<float> specials{from_bits(0x7fc01234u),
                                      from_bits(0xffa00001u),
                                      std::numeric_limits<float>::infinity(),
                                      -std::numeric_limits<float>::infinity(),
                                      from_bits(1),
                                      -from_bits(0x007fffffu),
                                      0.0f,
                                      -0.0f,
                                      std::numeric_limits<float>::max(),
                                      -std::numeric_limits<float>::max(),
                                      1.8446744e19f,
                                      -1.8446743e19f,
                                      3e-39f,
                                      1e-30f};
    std::vector<float> row = random_row(n, gen, 1.0f);
    const std::size_t count = 1 + gen() % 3;
    for (std::size_t i = 0; i < count; ++i) row[gen() % n] = specials[gen() % specials.size()];
    return row;
}

TEST_P(Kernel, RowsOfSpecialValues) {
    std::mt19937 gen(99);
    for (unsigned bits_p = 0; bits_p <= 12; ++bits_p) {
        const std::size_t p = std::size_t{1} << bits_p;
        for (const std::size_t n : {p, p / 2 + 1}) {
            for (int trial = 0; trial < 12; ++trial) {
                const int depth = 1 + trial % 4;
                expect_identical(*k_, special_row(n, gen), 3, 2, depth);
                if (HasFatalFailure()) return;
            }
        }
    }
}

// Rows on both sides of the length from which layers run in sections (2^22
// samples): the last length of whole-row passes and the first two in
// sections, padded and not.  The reference runs once per row and every
// kernel is compared with it.
TEST(KernelsAtTheSectionedLength, EveryKernelMatchesTheReference) {
    std::mt19937 gen(2222);
    for (const auto& [n, depth] :
         std::vector<std::pair<std::size_t, int>>{{std::size_t{1} << 21, 1},
                                                  {(std::size_t{1} << 21) + 5, 1},
                                                  {std::size_t{1} << 22, 2}}) {
        SCOPED_TRACE("n " + std::to_string(n));
        const std::vector<float> row = random_row(n, gen, 1.0f);
        const auto length = static_cast<std::int64_t>(n);
        std::vector<sample> reference(padded_length(length));
        for (std::size_t i = 0; i < n; ++i) reference[i] = sample(row[i], 0.0f);
        apply_layers(reference, build_filter_bank(length, 2, 1), depth, length);

        const WSTConfigWrapper cfg{2, 1, depth, false, 0.0f};
        int kernels_run = 0;
        for (const kernels::kernel* k : kernels::all_kernels()) {
            if (!k->supported()) continue;
            ++kernels_run;
            const cascade layers(cfg, 1, length, *k);
            std::vector<float> re(reference.size(), 0.0f), im(reference.size(), 0.0f);
            std::copy(row.begin(), row.end(), re.begin());
            layers.run(re.data(), im.data());
            std::size_t wrong = 0;
            for (std::size_t i = 0; i < reference.size(); ++i) {
                if (!same_value(re[i], reference[i].real()) ||
                    bits(im[i]) != bits(reference[i].imag())) {
                    ++wrong;
                }
            }
            EXPECT_EQ(wrong, 0u) << k->name << ": " << wrong << " of " << reference.size()
                                 << " samples differ";
        }
        EXPECT_GE(kernels_run, 1);
    }
}

// The order of long rows (strips for the stages that pair samples at least
// a section apart, sections for the rest) run on short rows with every
// section size they allow, so that sections and strips are few and many,
// wide and narrow: the same bits as the reference, also on rows of special
// values, which take the careful steps.
TEST_P(Kernel, SectionedOrderOnShortRows) {
    std::mt19937 gen(31337);
    std::size_t sectioned = 0;
    for (unsigned stages = 1; stages <= 13; ++stages) {
        const std::size_t p = std::size_t{1} << stages;
        const std::shared_ptr<const twiddle_tables> tables = twiddles_for(p);
        const twiddle_view view = tables->view(p);
        for (unsigned section_bits = 1; section_bits < stages; ++section_bits) {
            for (int trial = 0; trial < 3; ++trial) {
                const std::size_t n = trial == 1 ? p / 2 + 1 : p;
                const int depth = 1 + trial;
                const int J = 2 + static_cast<int>(gen() % 6);
                const int Q = 1 + static_cast<int>(gen() % 2);
                const std::vector<float> row =
                    trial == 2 ? special_row(n, gen) : random_row(n, gen, 1.0f);
                const auto length = static_cast<std::int64_t>(n);
                std::vector<sample> reference(p);
                for (std::size_t i = 0; i < n; ++i) reference[i] = sample(row[i], 0.0f);
                apply_layers(reference, build_filter_bank(length, J, Q), depth, length);

                std::vector<float> re(p, 0.0f), im(p, 0.0f);
                std::copy(row.begin(), row.end(), re.begin());
                for (int layer = 0; layer < depth; ++layer) {
                    const std::int64_t j = selected_filter(layer, std::int64_t{J} * Q, depth);
                    const std::vector<float> gains = permuted_response(length, j, Q, p);
                    if (k_->layer_in_sections(re.data(), im.data(), view, gains.data(),
                                              section_bits)) {
                        ++sectioned;
                    }
                }
                for (std::size_t i = 0; i < p; ++i) {
                    ASSERT_TRUE(same_value(re[i], reference[i].real()) &&
                                bits(im[i]) == bits(reference[i].imag()))
                        << k_->name << ": p " << p << ", n " << n << ", sections of 2^"
                        << section_bits << ", depth " << depth << ": sample " << i << " is ("
                        << re[i] << ", " << im[i] << "), reference (" << reference[i].real() << ", "
                        << reference[i].imag() << ")";
                }
            }
        }
    }
    // Every kernel meets rows long enough for sections (at least 2^7 of the
    // widest kernel's 2^8 samples).
    EXPECT_GT(sectioned, 0u);
}

TEST_P(Kernel, RowsOfHugeAndTinyMagnitudes) {
    std::mt19937 gen(7);
    for (const float scale : {1e30f, 1e29f, 1e23f, 1e19f, 1e-20f, 1e-41f}) {
        for (const std::size_t n : {64u, 100u, 4096u}) {
            expect_identical(*k_, random_row(n, gen, scale), 8, 1, 3);
            if (HasFatalFailure()) return;
        }
    }
    // All zeros, signed: the moduli are +0.
    expect_identical(*k_, std::vector<float>(256, -0.0f), 4, 1, 2);
}

TEST_P(Kernel, ResponseSelectionAcrossManyLayers) {
    std::mt19937 gen(5);
    const std::vector<float> row = random_row(16, gen, 1.0f);
    for (const auto& [J, Q, depth] : std::vector<std::tuple<int, int, int>>{{2, 1, 5},
                                                                            {8, 1, 8},
                                                                            {3, 5, 40},
                                                                            {-2, -1, 3},
                                                                            {160, 1, 9},
                                                                            {1, 1, 30},
                                                                            {1000, 1, 3}}) {
        expect_identical(*k_, row, J, Q, depth);
    }
}

// The modulus in double precision must be cabsf to the bit, including values
// whose exact modulus lies next to a float rounding midpoint.
TEST_P(Kernel, ModulusIsCabsf) {
    std::mt19937 gen(2024);
    std::uniform_int_distribution<std::uint32_t> any_bits;
    std::uniform_real_distribution<float> unit(0.5f, 2.0f);
    constexpr std::size_t batch = 1 << 16;
    std::vector<float> re(batch), im(batch), out(batch);
    std::size_t checked = 0;
    for (int round = 0; round < 72; ++round) {
        for (std::size_t i = 0; i < batch; ++i) {
            switch (round % 6) {
                case 0:  // any bit patterns
                    re[i] = from_bits(any_bits(gen));
                    im[i] = from_bits(any_bits(gen));
                    break;
                case 1: {  // parts of similar magnitude at a random scale
                    const int e = static_cast<int>(gen() % 250) - 125;
                    re[i] = std::ldexp(unit(gen), e);
                    im[i] = std::ldexp(unit(gen), e - static_cast<int>(gen() % 12));
                    break;
                }
                case 2: {  // one part dominating: |z| within an ulp or two of it
                    re[i] = unit(gen);
                    im[i] = std::ldexp(unit(gen), -12 - static_cast<int>(gen() % 14));
                    break;
                }
                case 3: {  // integer triangles near exact moduli, and near midpoints
                    const auto a = static_cast<float>(gen() % 4096);
                    const auto b = static_cast<float>(gen() % 4096);
                    re[i] = std::nextafter(a, a + static_cast<float>(gen() % 3) - 1.0f);
                    im[i] = b;
                    break;
                }
                case 4: {
                    // Subnormal moduli just below a rounding midpoint of the
                    // subnormal floats: |m^2 + i m| 2^-149 = sqrt(m^4 + m^2)
                    // 2^-149, which is (m^2 + 1/2) 2^-149 less about 2^-149 /
                    // (8 m^2).
                    const auto m = static_cast<std::uint32_t>(2048 + gen() % 848);
                    const float a = std::ldexp(static_cast<float>(m * m), -149);
                    const float b = std::ldexp(static_cast<float>(m), -149);
                    const bool swap = gen() % 2 == 0;
                    re[i] = swap ? b : -a;
                    im[i] = swap ? -a : b;
                    break;
                }
                default: {
                    // Moduli exactly at a float rounding midpoint: right
                    // triangles m^2 - k^2, 2mk, m^2 + k^2 whose odd hypotenuse
                    // lies between 2^24 and 2^25, where floats are two apart
                    // (ties go to even), at a random scale; and zeros.
                    const auto m = static_cast<std::uint32_t>(2900 + gen() % 2890);
                    const auto k = static_cast<std::uint32_t>(1 + 2 * (gen() % 1400));
                    const std::uint64_t a = std::uint64_t{m} * m - std::uint64_t{k} * k;
                    const std::uint64_t b = std::uint64_t{2} * m * k;
                    const std::uint64_t c = std::uint64_t{m} * m + std::uint64_t{k} * k;
                    const int e = static_cast<int>(gen() % 200) - 100;
                    const bool midpoint = m % 2 == 0 && k < m && c > (1u << 24) && c < (1u << 25) &&
                                          a < (1u << 24) && b < (1u << 24);
                    re[i] = midpoint ? std::ldexp(static_cast<float>(a), e) : 0.0f;
                    im[i] = midpoint ? std::ldexp(static_cast<float>(b), e) : 0.0f;
                    break;
                }
            }
        }
        k_->modulus(re.data(), im.data(), out.data(), batch);
        for (std::size_t i = 0; i < batch; ++i) {
            const float expected = kernels::reference_modulus(re[i], im[i]);
            ASSERT_TRUE(same_value(out[i], expected))
                << k_->name << ": |" << re[i] << " + " << im[i] << "i| gave " << out[i]
                << ", cabsf " << expected;
        }
        checked += batch;
    }
    EXPECT_EQ(checked, 72u * batch);
}

INSTANTIATE_TEST_SUITE_P(Every, Kernel, ::testing::Values("plain", "sse2", "avx2", "avx512"),
                         [](const auto& param_info) { return param_info.param; });

// A response pushed out of the cache by newer ones is built again with the
// same bits: the cache's byte budget is filled past its end with
// responses of other lengths (prepared, not run) between two identity checks.
TEST(Caches, EvictedResponsesAreRebuiltIdentically) {
    std::mt19937 gen(11);
    const std::vector<float> row = random_row(5000, gen, 1.0f);
    const kernels::kernel& k = kernels::best_kernel();
    expect_identical(k, row, 8, 1, 2);

    const WSTConfigWrapper cfg{8, 1, 2, false, 0.0f};
    constexpr std::int64_t filler = (std::int64_t{1} << 20) - 100;  // 4 MiB responses
    std::size_t prepared = 0;
    for (std::int64_t n = filler; prepared < response_cache_budget_bytes * 9 / 8; --n) {
        const cascade layers(cfg, 1, n, k);
        prepared += 2 * layers.padded_length() * sizeof(float);
    }
    expect_identical(k, row, 8, 1, 2);
}

// The kernels' storage, on both sides of the size from which it is mapped
// on its own for huge pages: aligned for the widest vectors (and to a huge
// page where mapped), zeroed, usable to its last element, and released the
// way it was obtained when it grows, is copied or goes (the sanitizers'
// builds would report a mismatch).
TEST(AlignedStorage, EverySizeIsAlignedZeroedAndReleased) {
    const std::size_t huge = huge_block_bytes / sizeof(float);
    for (const std::size_t n : {std::size_t{1}, std::size_t{16}, huge - 1, huge, huge + 3}) {
        SCOPED_TRACE("n " + std::to_string(n));
        aligned_floats v(n);
        const auto address = reinterpret_cast<std::uintptr_t>(v.data());
        EXPECT_EQ(address % 64, 0u);
        if (detail::maps_huge_blocks && n >= huge) {
            EXPECT_EQ(address % huge_block_bytes, 0u);
        }
        EXPECT_TRUE(std::all_of(v.begin(), v.end(), [](float x) { return bits(x) == 0; }));
        v.back() = 1.5f;
        aligned_floats copy = v;
        EXPECT_EQ(copy.back(), 1.5f);
        v.resize(2 * n + 1, 2.0f);
        EXPECT_EQ(v[n - 1], 1.5f);
        EXPECT_EQ(v.back(), 2.0f);
    }
}

TEST(KernelChoice, TheChosenKernelIsTheWidestSupported) {
    const kernels::kernel& best = kernels::best_kernel();
    EXPECT_TRUE(best.supported());
    for (const kernels::kernel* k : kernels::all_kernels()) {
        if (k->supported()) {
            EXPECT_GE(best.width, k->width) << k->name;
        }
    }
}

}  // namespace
}  // namespace quorvel

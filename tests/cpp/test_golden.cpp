// Fingerprints fixed bit for bit in advance (golden/fingerprints.hpp, made by
// golden/make_golden.py from a single-precision model with correctly rounded
// library functions, not by the engine).  Every processor family the engine is
// built for must reproduce them with every kernel it runs, whatever its math
// library: this is what ties the ARM builds to x86-64.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "engine/aligned.hpp"
#include "engine/cascade.hpp"
#include "engine/kernels/kernels.hpp"
#include "float_bits.hpp"
#include "golden/fingerprints.hpp"

namespace quorvel {
namespace {

using testing::bits;
using testing::from_bits;

// Same bits, except that any NaN matches a NaN: the sign and payload of a NaN
// that arithmetic creates are the processor's own.
bool matches(float actual, std::uint32_t expected) {
    const float want = from_bits(expected);
    return std::isnan(want) ? std::isnan(actual) : bits(actual) == expected;
}

class Golden : public ::testing::TestWithParam<golden::fingerprint_case> {};

// Each row as fingerprint runs it: loaded into a zeroed buffer of the padded
// length, the layers run by the cascade, the first n moduli kept.
TEST_P(Golden, EveryKernelGivesTheTableBits) {
    const golden::fingerprint_case& c = GetParam();
    const WSTConfigWrapper cfg{c.J, c.Q, c.depth, false, 0.0f};
    const auto n = static_cast<std::size_t>(c.n);
    int kernels_run = 0;
    for (const kernels::kernel* k : kernels::all_kernels()) {
        if (!k->supported()) continue;
        ++kernels_run;
        const cascade layers(cfg, c.rows, c.n, *k);
        aligned_floats re(layers.padded_length());
        aligned_floats im(layers.padded_length());
        for (std::size_t r = 0; r < static_cast<std::size_t>(c.rows); ++r) {
            std::fill(re.begin(), re.end(), 0.0f);
            std::fill(im.begin(), im.end(), 0.0f);
            for (std::size_t i = 0; i < n; ++i) re[i] = from_bits(c.input[r * n + i]);
            layers.run(re.data(), im.data());

            std::size_t wrong = 0;
            std::ostringstream first;
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint32_t want = c.expected[r * n + i];
                if (matches(re[i], want)) continue;
                if (wrong++ == 0) {
                    first << "sample " << i << " is " << re[i] << " (0x" << std::hex << bits(re[i])
                          << "), the table has " << from_bits(want) << " (0x" << want << ")";
                }
            }
            EXPECT_EQ(wrong, 0u) << k->name << " kernel, row " << r << ": " << wrong << " of " << n
                                 << " samples differ; " << first.str();
        }
    }
    EXPECT_GE(kernels_run, 1);
}

INSTANTIATE_TEST_SUITE_P(Table, Golden, ::testing::ValuesIn(golden::cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace quorvel

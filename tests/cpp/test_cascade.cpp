// The layer cascade's filter selection and its refusal of an empty bank.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/reference/layers.hpp"

namespace quorvel {
namespace {

// Checks which filter each layer takes from the bank and when an empty bank is refused. The table
// cases collect selected_filter over a whole depth and compare the list with expected, a large
// case compares it with 64-bit arithmetic, and the last tests run the layers with no gains at all.
struct SelectionCase {
    std::int64_t filters;
    std::int64_t depth;
    std::vector<std::int64_t> expected;
};

class Selection : public ::testing::TestWithParam<SelectionCase> {};

TEST_P(Selection, StepsEvenlyThroughTheBank) {
    const auto& c = GetParam();
    std::vector<std::int64_t> used;
    for (std::int64_t layer = 0; layer < c.depth; ++layer) {
        used.push_back(selected_filter(layer, c.filters, c.depth));
    }
    EXPECT_EQ(used, c.expected);
}

// With 8 filters and depth 2 the picks are 8 / 3 = 2 and 16 / 3 = 5, rounded down. When layers
// outnumber filters, entries repeat: 2 filters over 5 layers give 2/6, 4/6, 6/6, 8/6 and 10/6.
INSTANTIATE_TEST_SUITE_P(
    Table, Selection,
    ::testing::Values(SelectionCase{8, 1, {4}}, SelectionCase{8, 2, {2, 5}},
                      SelectionCase{8, 3, {2, 4, 6}}, SelectionCase{12, 2, {4, 8}},
                      SelectionCase{16, 2, {5, 10}}, SelectionCase{4, 3, {1, 2, 3}},
                      SelectionCase{8, 8, {0, 1, 2, 3, 4, 5, 6, 7}},
                      SelectionCase{2, 5, {0, 0, 1, 1, 1}}, SelectionCase{1, 4, {0, 0, 0, 0}}),
    [](const auto& param_info) {
        return std::to_string(param_info.param.filters) + "_filters_depth_" +
               std::to_string(param_info.param.depth);
    });

TEST(Selection, StaysInRangeWhereA32BitNumeratorWouldOverflow) {
    // (i+1)*T passes 2^31 here: 1000000 * 2148 > 2^31.
    const std::int64_t filters = 1000000;
    const std::int64_t depth = 2148;
    for (std::int64_t layer = 0; layer < depth; ++layer) {
        const std::int64_t j = selected_filter(layer, filters, depth);
        ASSERT_GE(j, 0);
        ASSERT_LT(j, filters);
        ASSERT_EQ(j, (layer + 1) * filters / (depth + 1));
    }
    // Here depth + 1 is 2^31, itself too large for a signed 32-bit integer. The quotient is just
    // under 178956970, so it rounds down to the last valid index.
    EXPECT_EQ(selected_filter(2147483646, 178956970, 2147483647), 178956969);
    EXPECT_EQ(selected_filter(0, 178956970, 2147483647), 0);
}

TEST(EmptyBank, IsRefusedOnlyWhenAGainWouldBeRead) {
    const filter_bank empty;
    EXPECT_THROW(require_filters(0, 1, 1), std::invalid_argument);
    EXPECT_NO_THROW(require_filters(0, 0, 1));
    EXPECT_NO_THROW(require_filters(0, -3, 1));
    EXPECT_NO_THROW(require_filters(0, 1, 0));

    std::vector<sample> buffer{{1.0f, 0.0f}, {2.0f, 0.0f}};
    EXPECT_THROW(apply_layers(buffer, empty, 2, 2), std::invalid_argument);
    // The refusal must come before the first transform, which would already have replaced this
    // sample.
    EXPECT_EQ(buffer[1], sample(2.0f, 0.0f));
}

TEST(EmptyRow, LayersRunOnThePaddingWithoutReadingAGain) {
    // A row of length 0 is still padded to one sample, so three layers run on it.
    std::vector<sample> buffer{{0.0f, 0.0f}};
    apply_layers(buffer, filter_bank{}, 3, 0);
    EXPECT_EQ(buffer[0], sample(0.0f, 0.0f));
}

}  // namespace
}  // namespace quorvel

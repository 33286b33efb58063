// Helpers for comparing floats by their bits.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace quorvel::testing {

inline std::uint32_t bits(float v) {
    std::uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

inline float from_bits(std::uint32_t b) {
    float v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

// Same bits, so +0.0 differs from -0.0 and NaN payloads count.
#define EXPECT_SAME_BITS(actual, expected)                                          \
    EXPECT_EQ(::quorvel::testing::bits(actual), ::quorvel::testing::bits(expected)) \
        << "actual " << (actual) << ", expected " << (expected)

}  // namespace quorvel::testing

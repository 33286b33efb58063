// The bank of Gaussian band-pass responses that the layer cascade applies:
// part of the reference computation, and the one source of every gain the
// kernels use (see README.md beside this file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvel {

// The peak every normalised response is scaled to, which fingerprint also
// reports in l1_norm_psi (0x3f7ae148).
inline constexpr float normalised_peak = 0.98f;

namespace detail {

// The constants of every response (build_response), shared with the
// production builder that must reproduce its bits.
inline constexpr float pi = 3.1415927f;          // 0x40490fdb
inline constexpr float two_pi = 6.2831855f;      // 0x40c90fdb
inline constexpr float width_factor = 0.8f;      // 0x3f4ccccd
inline constexpr float peak_threshold = 1e-12f;  // 0x2b8cbccc

}  // namespace detail

// A bank of `size()` responses of `length()` float32 gains each, held densely,
// one contiguous block per response: bank[j][k] is the gain of response j at
// frequency bin k.
class filter_bank {
public:
    filter_bank() = default;
    filter_bank(std::int64_t count, std::int64_t length)
        : count_(count),
          length_(length),
          gains_(static_cast<std::size_t>(count) * static_cast<std::size_t>(length)) {}

    std::int64_t size() const { return count_; }
    std::int64_t length() const { return length_; }
    bool empty() const { return count_ == 0; }

    float* operator[](std::int64_t j) { return gains_.data() + offset(j); }
    const float* operator[](std::int64_t j) const { return gains_.data() + offset(j); }

private:
    std::size_t offset(std::int64_t j) const {
        return static_cast<std::size_t>(j) * static_cast<std::size_t>(length_);
    }

    std::int64_t count_ = 0;
    std::int64_t length_ = 0;
    std::vector<float> gains_;
};

// Builds J*Q responses of n samples each.  Response j is a Gaussian in angular
// frequency centred on pi * 2^(-j/Q) with width 1.25 * 2^(-j/Q), sampled on the
// n-point grid folded into (-pi, pi], and scaled to a peak of 0.98 unless its
// raw peak is 1e-12 or less.
//
// Refuses, before allocating anything, what the engine's 32-bit container
// limits refuse: n above 536870911 (std::length_error "cannot create
// std::vector larger than max_size()"), a negative count or one above 178956970
// (std::length_error "vector::_M_fill_insert"), and a bank above 2^31 bytes
// with its bookkeeping (std::bad_alloc).
filter_bank build_filter_bank(std::int64_t n, int J, int Q);

// Refuses a bank of `count` responses of n samples exactly as
// build_filter_bank does, without building anything.
void check_filter_bank(std::int64_t n, std::int64_t count);

// Response j of a bank with Q responses per octave, n samples written to out:
// the same values as build_filter_bank(n, J, Q)[j] for every J.
void build_response(float* out, std::int64_t n, std::int64_t j, int Q);

}  // namespace quorvel

#include "engine/reference/filter_bank.hpp"

#include <cmath>
#include <new>
#include <stdexcept>

#include "engine/limits.hpp"

namespace quorvel {

// Checks every limit of the bank before anything is allocated, in the order a
// 32-bit build meets them: the response length first, then the count, then
// the memory the whole bank would take.
void check_filter_bank(std::int64_t n, std::int64_t count) {
    if (n > limits::max_response_samples) throw std::length_error(limits::vector_too_large);
    if (count < 0 || count > limits::max_filters) throw std::length_error(limits::too_many_filters);
    const std::int64_t bytes =
        count * (n * static_cast<std::int64_t>(sizeof(float)) + limits::response_overhead_bytes);
    if (bytes > limits::max_bank_bytes) throw std::bad_alloc();
}

// Every step is one single-precision operation in a fixed order, so the gains
// are the same bits on every run.
void build_response(float* response, std::int64_t n, std::int64_t j, int Q) {
    using namespace detail;
    const float t = static_cast<float>(j) / static_cast<float>(Q);
    const float a = ::powf(2.0f, -t);
    const float b = ::powf(2.0f, t);
    const float centre = a * pi;
    const float inverse_width = b * width_factor;

    const float grid = static_cast<float>(n);
    float peak = 0.0f;
    for (std::int64_t k = 0; k < n; ++k) {
        float omega = (static_cast<float>(k) * two_pi) / grid;
        if (omega > pi) omega = omega - two_pi;
        const float x = (omega - centre) * inverse_width;
        const float value = ::expf((x * -0.5f) * x);
        response[k] = value;
        if (value > peak) peak = value;
    }
    if (peak > peak_threshold) {
        const float gain = normalised_peak / peak;
        for (std::int64_t k = 0; k < n; ++k) response[k] = gain * response[k];
    }
}

filter_bank build_filter_bank(std::int64_t n, int J, int Q) {
    // The count is formed in 64 bits: a product that wraps in 32 bits would
    // otherwise slip past the limits as a small or negative number.
    const std::int64_t count = static_cast<std::int64_t>(J) * static_cast<std::int64_t>(Q);
    check_filter_bank(n, count);

    filter_bank bank(count, n);
    // Empty responses have nothing to compute.
    if (n > 0) {
        for (std::int64_t j = 0; j < count; ++j) build_response(bank[j], n, j, Q);
    }
    return bank;
}

}  // namespace quorvel

#include "engine/reference/layers.hpp"

#include <algorithm>
#include <complex>
#include <stdexcept>

namespace quorvel {

void require_filters(std::int64_t filters, int depth, std::int64_t n) {
    if (filters == 0 && depth >= 1 && n >= 1) {
        throw std::invalid_argument(
            "the filter bank is empty (J*Q = 0): depth >= 1 needs at least one filter");
    }
}

std::int64_t selected_filter(std::int64_t layer, std::int64_t filters, std::int64_t depth) {
    // In 64 bits the numerator cannot overflow: filters < 2^28 and depth < 2^31.
    return std::min((layer + 1) * filters / (depth + 1), filters - 1);
}

void apply_layers(std::vector<sample>& buffer, const filter_bank& bank, int depth, std::int64_t n) {
    require_filters(bank.size(), depth, n);
    const std::int64_t filters = bank.size();
    const auto gains = static_cast<std::size_t>(n);

    for (int layer = 0; layer < depth; ++layer) {
        cpu_fft(buffer, false);

        if (gains > 0) {
            const float* h = bank[selected_filter(layer, filters, depth)];
            for (std::size_t k = 0; k < gains; ++k) {
                buffer[k] = sample(buffer[k].real() * h[k], h[k] * buffer[k].imag());
            }
        }
        // Bins without a gain of their own are multiplied by zero, not cleared:
        // a NaN or infinity there still turns the row into NaN.
        for (std::size_t k = gains; k < buffer.size(); ++k) {
            buffer[k] = sample(buffer[k].real() * 0.0f, buffer[k].imag() * 0.0f);
        }

        cpu_fft(buffer, true);

        // The platform's cabsf: no intermediate overflow or underflow, and an
        // infinite part wins over a NaN one.  The padding samples keep their
        // moduli and enter the next layer; nothing is zero-extended again.
        for (sample& v : buffer) v = sample(std::abs(v), 0.0f);
    }
}

}  // namespace quorvel

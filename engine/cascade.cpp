#include "engine/cascade.hpp"

#include <algorithm>
#include <complex>
#include <stdexcept>
#include <tuple>

#include "engine/limits.hpp"
#include "engine/lru_cache.hpp"

namespace quorvel {

std::size_t padded_length(std::int64_t n) {
    std::size_t p = 1;
    while (static_cast<std::int64_t>(p) < n) p <<= 1;
    return p;
}

void write_back(WSTConfigWrapper& cfg) { cfg.l1_norm_psi = reported_l1_norm; }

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

filter_bank prepare_cascade(const WSTConfigWrapper& cfg, std::int64_t n) {
    return build_filter_bank(n, cfg.J, cfg.Q);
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

namespace {

using gains_ptr = std::shared_ptr<const std::vector<float>>;

// Response j of the bank for rows of n samples, laid out as the kernels'
// spectra are: gain k at position rev(k) of the padded length, zero where no
// bin below n lands.
gains_ptr permuted_response(std::int64_t n, std::int64_t j, int Q, std::size_t padded) {
    std::vector<float> response(static_cast<std::size_t>(n));
    build_response(response.data(), n, j, Q);
    unsigned bits = 0;
    while ((std::size_t{1} << bits) < padded) ++bits;
    auto gains = std::make_shared<std::vector<float>>(padded, 0.0f);
    for (std::size_t k = 0; k < response.size(); ++k) (*gains)[bit_reversed(k, bits)] = response[k];
    return gains;
}

// Responses cost one expf per sample, which dominates calls on few rows; the
// same configuration is usually fingerprinted many times, so recently used
// responses are kept, up to a bounded number of bytes and of entries.  Keyed
// by row length, response index and Q, which together fix every gain.
using response_key = std::tuple<std::int64_t, std::int64_t, int>;

std::size_t bytes_of(const std::vector<float>& gains) { return gains.size() * sizeof(float); }

constexpr std::size_t response_cache_budget_bytes = std::size_t{32} << 20;
constexpr std::size_t response_cache_max_entries = 4096;

lru_cache<response_key, std::vector<float>>& responses() {
    static lru_cache<response_key, std::vector<float>> instance(
        response_cache_budget_bytes, response_cache_max_entries, bytes_of);
    return instance;
}

}  // namespace

cascade::cascade(const WSTConfigWrapper& cfg, std::int64_t rows, std::int64_t n,
                 const kernels::kernel& kernel)
    : depth_(cfg.depth),
      filters_(static_cast<std::int64_t>(cfg.J) * static_cast<std::int64_t>(cfg.Q)),
      padded_(quorvel::padded_length(n)),
      kernel_(&kernel) {
    check_filter_bank(n, filters_);

    // Rows that will never run a layer, rows with no samples to return, and
    // calls that will be refused before the first row need nothing more.
    if (depth_ < 1 || rows < 1 || n < 1 || filters_ < 1 || padded_ > limits::max_buffer_samples) {
        return;
    }

    twiddles_ = twiddles_for(padded_);
    // The selected response never decreases from one layer to the next, so
    // each used response serves one run of consecutive layers.
    for (std::int64_t layer = 0; layer < depth_;) {
        const std::int64_t j = selected_filter(layer, filters_, depth_);
        const std::int64_t last =
            j == filters_ - 1
                ? depth_ - 1
                : std::min<std::int64_t>(depth_ - 1, ((j + 1) * (depth_ + 1) - 1) / filters_ - 1);
        const int Q = cfg.Q;
        const std::size_t padded = padded_;
        used_.push_back({last, responses().get({n, j, Q}, [=] {
                             return permuted_response(n, j, Q, padded);
                         })});
        layer = last + 1;
    }
}

void cascade::run(float* re, float* im, const interruption_check& interrupted) const {
    if (used_.empty()) return;
    const twiddle_view tables = twiddles_->view();
    auto response = used_.begin();
    for (std::int64_t layer = 0; layer < depth_; ++layer) {
        if (layer > 0) interrupted();
        if (layer > response->last_layer) ++response;
        kernel_->layer(re, im, tables, response->gains->data());
    }
}

}  // namespace quorvel

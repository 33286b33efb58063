#include "engine/cascade.hpp"

#include <algorithm>
#include <tuple>

#include "engine/limits.hpp"
#include "engine/lru_cache.hpp"
#include "engine/responses.hpp"
#include "engine/sizes.hpp"

namespace quorvel {

void write_back(WSTConfigWrapper& cfg) { cfg.l1_norm_psi = normalised_peak; }

namespace {

// Responses cost up to one expf per sample, which dominates calls on few
// rows; the same configuration is usually fingerprinted many times, so
// recently used responses are kept, up to a bounded number of bytes and of
// entries (cascade.hpp).  Keyed by row length, response index and Q, which
// together fix every gain.
using response_key = std::tuple<std::int64_t, std::int64_t, int>;

std::size_t bytes_of(const std::vector<float>& gains) { return gains.size() * sizeof(float); }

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
                             return std::make_shared<const std::vector<float>>(
                                 permuted_response(n, j, Q, padded));
                         })});
        layer = last + 1;
    }
}

void cascade::run(float* re, float* im, const interruption_check& interrupted) const {
    if (used_.empty()) return;
    const twiddle_view tables = twiddles_->view(padded_);
    auto response = used_.begin();
    for (std::int64_t layer = 0; layer < depth_; ++layer) {
        if (layer > 0) interrupted();
        if (layer > response->last_layer) ++response;
        kernel_->layer(re, im, tables, response->gains->data());
    }
}

}  // namespace quorvel

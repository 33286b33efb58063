// The layer cascade: what fingerprint does to each row between loading it and
// storing it, and the two per-call steps around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "engine/config.hpp"
#include "engine/kernels/kernels.hpp"
#include "engine/reference/layers.hpp"
#include "engine/twiddles.hpp"

namespace quorvel {

// The responses kept across calls: 4 bytes per padded sample each, so the
// budget holds, for example, both responses of depth 2 for 128 recordings of
// 2^17 samples (a folder of distinct lengths, each fingerprinted again), or
// 4096 responses of 2^14.  A response above a quarter of the budget (rows above
// 2^24 samples) is built for its call alone: up to 2^24 samples, where
// building a response costs about half as much as the layer it serves, a
// repeated length finds its responses kept.
inline constexpr std::size_t response_cache_budget_bytes = std::size_t{256} << 20;
inline constexpr std::size_t response_cache_max_entries = 16384;

// Reports the normalisation target, the peak every normalised response is
// scaled to, back to the caller's configuration.
void write_back(WSTConfigWrapper& cfg);

// Called between layers and between rows, so at most once per row and layer;
// may throw to abandon the call.  A plain function pointer keeps the numeric
// core free of any caller's types.
struct interruption_check {
    void (*check)(void* context) = nullptr;
    void* context = nullptr;

    void operator()() const {
        if (check != nullptr) check(context);
    }
};

// The cascade as fingerprint runs it: the same values as the reference
// (apply_layers on a bank from build_filter_bank), bit for bit, computed by
// the widest vector kernel the processor supports.
//
// Construction does what building the reference's bank does to the caller: it
// refuses the same banks with the same exceptions.  It then prepares only the
// responses that the layers select, permuted for the kernels, and the twiddle
// tables; nothing is prepared when no row will run a layer.
class cascade {
public:
    cascade(const WSTConfigWrapper& cfg, std::int64_t rows, std::int64_t n,
            const kernels::kernel& kernel = kernels::best_kernel());

    std::int64_t filters() const { return filters_; }
    std::size_t padded_length() const { return padded_; }

    // Runs the layers on one row held as split arrays of padded_length()
    // samples, the first n of them the row and the rest zero.  The moduli of
    // the last layer end up in `re`.  Rows of no samples are left alone: none
    // of their values is ever returned.
    void run(float* re, float* im, const interruption_check& interrupted = {}) const;

private:
    struct used_response {
        std::int64_t last_layer;
        std::shared_ptr<const std::vector<float>> gains;  // bit-reversed, zero past n
    };

    int depth_;
    std::int64_t filters_;
    std::size_t padded_;
    const kernels::kernel* kernel_;
    std::shared_ptr<const twiddle_tables> twiddles_;
    std::vector<used_response> used_;
};

}  // namespace quorvel

// The layer cascade: what fingerprint does to each row between loading it and
// storing it, and the two per-call steps around it.
#pragma once

#include <cstdint>
#include <vector>

#include "bindings/config.hpp"
#include "engine/fft.hpp"
#include "engine/filter_bank.hpp"

namespace quorvel {

// The value reported in l1_norm_psi: the peak every normalised response is
// scaled to (0x3f7ae148).
inline constexpr float reported_l1_norm = 0.98f;

// Builds the call's filter bank from cfg.J and cfg.Q for rows of n samples.
filter_bank prepare_cascade(const WSTConfigWrapper& cfg, std::int64_t n);

// Reports the normalisation target back to the caller's configuration.
void write_back(WSTConfigWrapper& cfg);

// Layers need a response to weight with: an empty bank (J*Q = 0) cannot serve
// depth >= 1 on rows that have samples.  Throws std::invalid_argument then.
void require_filters(const filter_bank& bank, int depth, std::int64_t n);

// Index of the response that layer `layer` of `depth` uses in a bank of
// `filters` responses: floor((layer+1) * filters / (depth+1)), at most
// filters - 1, so that successive layers step through the bank evenly.
std::int64_t selected_filter(std::int64_t layer, std::int64_t filters, std::int64_t depth);

// Runs `depth` layers on one row's working buffer (a power-of-two number of
// samples, the first n of them the row): forward FFT, weighting of bins 0..n-1
// by the selected response and of the rest by 0, inverse FFT, modulus.
void apply_layers(std::vector<sample>& buffer, const filter_bank& bank, int depth, std::int64_t n);

}  // namespace quorvel

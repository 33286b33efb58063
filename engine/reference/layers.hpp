// The reference layer cascade: the order of operations that defines a
// fingerprint, and the rules for choosing responses that the production
// cascade (engine/cascade.hpp) follows too.  See README.md beside this file
// for what depends on it.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/reference/fft.hpp"
#include "engine/reference/filter_bank.hpp"

namespace quorvel {

// Layers need a response to weight with: an empty bank (J*Q = 0) cannot serve
// depth >= 1 on rows that have samples.  Throws std::invalid_argument then.
void require_filters(std::int64_t filters, int depth, std::int64_t n);

// Index of the response that layer `layer` of `depth` uses in a bank of
// `filters` responses: floor((layer+1) * filters / (depth+1)), at most
// filters - 1, so that successive layers step through the bank evenly.
std::int64_t selected_filter(std::int64_t layer, std::int64_t filters, std::int64_t depth);

// Runs `depth` layers on a row held as complex samples (n of them the row,
// the rest of the padded buffer zero): cpu_fft forward, weighting of bins
// below n by the selected response of `bank` and of the others by 0.0,
// cpu_fft inverse, and the modulus of every sample.
void apply_layers(std::vector<sample>& buffer, const filter_bank& bank, int depth, std::int64_t n);

}  // namespace quorvel

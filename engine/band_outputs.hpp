// The complex band outputs of the filter bank: what one layer of the cascade
// computes before it takes the modulus, for every response of a bank at once.
#pragma once

#include <complex>
#include <cstdint>

#include "engine/cascade.hpp"
#include "engine/driver.hpp"

namespace quorvel {

// The number of responses of a bank of J octaves with Q responses each,
// refused unless the bank can serve rows of n samples: J*Q formed in 64 bits
// and below 1 (std::invalid_argument), then the bank's limits
// (check_filter_bank) and a working buffer beyond the container limits
// (std::length_error).
std::int64_t band_count(std::int64_t n, int J, int Q);

// For every row r of `in` and every response j of the bank (J, Q): the row
// through the first layer's forward transform, the weighting by response j
// (bins from n on multiplied by 0.0) and the inverse transform, the first n
// complex samples written to out + (r * band_count + j) * n.  These are the
// very values whose moduli one layer with response j returns: the same
// cpu_fft on the same zero-padded buffer and the same gains
// (build_response), in the same order of operations.  The forward transform
// of a row is computed once and serves every response.  `interrupted` is
// called after every response of every row and may throw to abandon the
// call.
void band_outputs(const strided_rows& in, int J, int Q, std::complex<float>* out,
                  const interruption_check& interrupted);

}  // namespace quorvel

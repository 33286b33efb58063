// The responses the layer kernels weight with: the reference bank's gains,
// computed faster and laid out as the kernels' spectra are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvel {

// The largest float whose expf is +0 lies just below ln(2^-150) =
// -103.97207708...: every exact exponential below 2^-150 rounds to +0 (half
// the smallest subnormal, where a tie goes to the even zero), and the next
// float up, -103.972076 (0xc2cff1b4), has an exponential above 2^-150, which
// rounds to the smallest subnormal.  An argument below this bound therefore
// gives +0 without a call (checked against expf around the bound and below).
inline constexpr float expf_zero_below = -0x1.9fe368p+6f;  // 0xc2cff1b4

// Response j (Q per octave) of rows of n samples, bit for bit the gains of
// build_response, placed at position rev(k) of `padded` floats (padded a
// power of two >= n), zero where no bin below n lands.
//
// The same single-precision operations in the same order per bin; what
// differs: the bins are computed in the order of their places, sixteen at a
// time (each vector lane the same IEEE operation), so nothing is permuted
// afterwards; expf is called only where its argument is at least
// expf_zero_below; and the normalising products are computed in double
// precision and rounded once, the same floats without the processor's slow
// path for the subnormal gains of the tails.
std::vector<float> permuted_response(std::int64_t n, std::int64_t j, int Q, std::size_t padded);

}  // namespace quorvel

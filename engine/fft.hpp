// The engine's Fourier transform.
#pragma once

#include <complex>
#include <vector>

namespace quorvel {

using sample = std::complex<float>;

// In-place radix-2 transform of a power-of-two number of samples, scaled by
// 1/sqrt(n) in both directions so that forward followed by inverse gives the
// input back.  Forward uses the kernel e^(-2 pi i nk/n), inverse e^(+2 pi i nk/n);
// input and output are in natural order.
//
// Throws std::runtime_error("cpu_fft: length must be a power of 2") for n = 0
// or any other non-power of two, before touching a sample.
void cpu_fft(std::vector<sample>& data, bool inverse);

}  // namespace quorvel

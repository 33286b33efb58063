// The engine's Fourier transform: part of the reference computation (see
// README.md beside this file).  Its stage roots and complex product are also
// what the vector kernels' twiddle tables are built from.
#pragma once

#include <complex>
#include <cstddef>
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

namespace detail {

// The root e^(+-2 pi i/len) of a butterfly stage, exactly as cpu_fft uses it.
sample stage_root(std::size_t len, bool inverse);

// v * w as cpu_fft multiplies, with C99's NaN/infinity recovery.  Out of line,
// so that kernels compiled for other instruction sets share this very code.
sample complex_product(sample v, sample w);

}  // namespace detail

}  // namespace quorvel

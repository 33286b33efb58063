#include "engine/band_outputs.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/limits.hpp"
#include "engine/reference/fft.hpp"
#include "engine/reference/filter_bank.hpp"
#include "engine/sizes.hpp"
#include "engine/twiddles.hpp"

namespace quorvel {

namespace {

// The bits of |v|, which exceed infinity_bits exactly when v is a NaN.
inline std::uint32_t magnitude_bits(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits & 0x7fffffffu;
}
constexpr std::uint32_t infinity_bits = 0x7f800000u;

// The butterfly stages of cpu_fft on bit-reversed split arrays of n samples,
// with stage len's twiddles at offset len/2 of the tables.  Each lane of a
// vector runs the same IEEE operation, so every instruction set gives the
// same floats (x86-64 builds get one copy per set, chosen when the library
// loads).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
[[gnu::target_clones("avx512f", "avx2", "default")]]
#endif
void butterflies(float* re, float* im, std::size_t n, const float* table_re,
                 const float* table_im) {
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const std::size_t half = len / 2;
        const float* wr = table_re + half;
        const float* wi = table_im + half;
        for (std::size_t b = 0; b < n; b += len) {
            float* ur = re + b;
            float* ui = im + b;
            float* vr = re + b + half;
            float* vi = im + b + half;
            // The four parts and the tables do not overlap. (Clang is left to
            // its own checks: its clones of this function cannot all honour a
            // request to vectorize, and it warns for each that cannot.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC ivdep
#endif
            for (std::size_t q = 0; q < half; ++q) {
                const float a = vr[q], c = vi[q];
                const float tr = a * wr[q] - c * wi[q];
                const float ti = a * wi[q] + c * wr[q];
                const float xr = ur[q], xi = ui[q];
                ur[q] = xr + tr;
                ui[q] = xi + ti;
                vr[q] = xr - tr;
                vi[q] = xi - ti;
            }
        }
    }
}

// cpu_fft's transform of one length, with the twiddles of every stage made
// once instead of once per block: cpu_fft restarts its twiddle at exactly 1
// in every block and advances it by the same complex product with the same
// stage root, so every block meets the same values, which are kept here.
// The butterflies then run on split arrays with the same float operations in
// the same order: the product v * w as a*c - b*d and a*d + b*c, the sums
// u + t and u - t, and the final scaling by 1/sqrtf(n).  Where that product
// gives a NaN, C99's multiplication could give another value (it recovers
// infinities), so a result holding a NaN is reported and the caller runs
// cpu_fft itself on that buffer.
class table_fft {
public:
    explicit table_fft(std::size_t n) : n_(n), scale_(1.0f / ::sqrtf(static_cast<float>(n))) {
        for (const bool inverse : {false, true}) {
            std::vector<float>& re = inverse ? inverse_re_ : forward_re_;
            std::vector<float>& im = inverse ? inverse_im_ : forward_im_;
            re.assign(n, 0.0f);
            im.assign(n, 0.0f);
            // Stage len keeps its len/2 twiddles from offset len/2.
            for (std::size_t len = 2; len <= n; len <<= 1) {
                const sample root = detail::stage_root(len, inverse);
                sample w(1.0f, 0.0f);
                for (std::size_t q = 0; q < len / 2; ++q) {
                    re[len / 2 + q] = w.real();
                    im[len / 2 + q] = w.imag();
                    w = w * root;
                }
            }
        }
        // n is at most 2^27 (band_count), so a place fits in 32 bits.
        reversed_.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            reversed_[i] = static_cast<std::uint32_t>(bit_reversed(i, log2_ceil(n)));
        }
    }

    // The place that cpu_fft's bit-reversal permutation gives sample i.
    std::size_t reversed(std::size_t i) const { return reversed_[i]; }

    // cpu_fft after its bit-reversal permutation: the butterflies and the
    // scaling on split arrays of n samples held in bit-reversed order, which
    // end in natural order.  False if the result holds a NaN (the arrays are
    // then of no use).
    bool run_reversed(float* re, float* im, bool inverse) const {
        const float* table_re = inverse ? inverse_re_.data() : forward_re_.data();
        const float* table_im = inverse ? inverse_im_.data() : forward_im_.data();
        butterflies(re, im, n_, table_re, table_im);
        // A NaN, once made, is carried into both outputs of every butterfly
        // it enters, so a product that gave one leaves one in the result:
        // a magnitude whose bits lie above those of infinity.
        std::uint32_t largest = 0;
        for (std::size_t i = 0; i < n_; ++i) {
            re[i] = re[i] * scale_;
            im[i] = im[i] * scale_;
            largest = std::max(largest, std::max(magnitude_bits(re[i]), magnitude_bits(im[i])));
        }
        return largest <= infinity_bits;
    }

private:
    std::size_t n_;
    float scale_;
    std::vector<float> forward_re_, forward_im_, inverse_re_, inverse_im_;
    std::vector<std::uint32_t> reversed_;
};

// cpu_fft itself on split arrays, for the buffers whose products met a NaN.
void reference_fft(float* re, float* im, std::size_t n, bool inverse) {
    std::vector<sample> buffer(n);
    for (std::size_t k = 0; k < n; ++k) buffer[k] = sample(re[k], im[k]);
    cpu_fft(buffer, inverse);
    for (std::size_t k = 0; k < n; ++k) {
        re[k] = buffer[k].real();
        im[k] = buffer[k].imag();
    }
}

}  // namespace

std::int64_t band_count(std::int64_t n, int J, int Q) {
    const std::int64_t count = static_cast<std::int64_t>(J) * static_cast<std::int64_t>(Q);
    if (count < 1) {
        throw std::invalid_argument("J*Q must be at least 1 (J octaves of Q responses each)");
    }
    check_filter_bank(n, count);
    if (padded_length(n) > limits::max_buffer_samples) {
        throw std::length_error(limits::vector_too_large);
    }
    return count;
}

void band_outputs(const strided_rows& in, int J, int Q, std::complex<float>* out,
                  const interruption_check& interrupted) {
    const std::int64_t n = in.cols();
    const std::int64_t bands = band_count(n, J, Q);
    if (in.rows() < 1 || n < 1) return;

    // The weighting multiplies bin k of the forward spectrum by gain k of
    // the response below n and by 0.0 from n on; the inverse transform
    // begins by putting bin k at place rev(k).  So the gains are kept at
    // those places, each row's spectrum is put there once, and every band's
    // weighted spectrum is made in the order the inverse butterflies take.
    const auto cols = static_cast<std::size_t>(n);
    const std::size_t padded = padded_length(n);
    const table_fft fft(padded);
    std::vector<float> gains(static_cast<std::size_t>(bands) * padded);
    {
        std::vector<float> response(cols);
        for (std::int64_t j = 0; j < bands; ++j) {
            build_response(response.data(), n, j, Q);
            float* placed = gains.data() + static_cast<std::size_t>(j) * padded;
            for (std::size_t i = 0; i < padded; ++i) {
                const std::size_t k = fft.reversed(i);
                placed[i] = k < cols ? response[k] : 0.0f;
            }
        }
    }

    std::vector<float> spectrum_re(padded), spectrum_im(padded), re(padded), im(padded);
    for (std::size_t r = 0; r < static_cast<std::size_t>(in.rows()); ++r) {
        // The first layer's buffer: the row, zero-padded, with no imaginary
        // part, read into natural order (re) and placed by rev (spectrum_re).
        in.read(r, re.data());
        std::fill(re.begin() + static_cast<std::ptrdiff_t>(cols), re.end(), 0.0f);
        std::fill(im.begin(), im.end(), 0.0f);
        std::fill(spectrum_im.begin(), spectrum_im.end(), 0.0f);
        for (std::size_t i = 0; i < padded; ++i) spectrum_re[i] = re[fft.reversed(i)];
        if (!fft.run_reversed(spectrum_re.data(), spectrum_im.data(), false)) {
            reference_fft(re.data(), im.data(), padded, false);
            spectrum_re = re;
            spectrum_im = im;
        }
        // The spectrum, natural order, to the places of the inverse's input.
        for (std::size_t i = 0; i < padded; ++i) {
            re[i] = spectrum_re[fft.reversed(i)];
            im[i] = spectrum_im[fft.reversed(i)];
        }
        std::swap(re, spectrum_re);
        std::swap(im, spectrum_im);

        for (std::int64_t j = 0; j < bands; ++j) {
            // The layer's weighting: the same real gain scales both parts
            // of a bin, 0.0 for the bins from n on, so that a NaN or an
            // infinity there still spreads.
            const float* g = gains.data() + static_cast<std::size_t>(j) * padded;
            const auto weigh = [&] {
                for (std::size_t i = 0; i < padded; ++i) {
                    re[i] = spectrum_re[i] * g[i];
                    im[i] = g[i] * spectrum_im[i];
                }
            };
            weigh();
            if (!fft.run_reversed(re.data(), im.data(), true)) {
                // cpu_fft itself, on the weighted spectrum in natural order.
                weigh();
                std::vector<float> natural_re(padded), natural_im(padded);
                for (std::size_t i = 0; i < padded; ++i) {
                    natural_re[fft.reversed(i)] = re[i];
                    natural_im[fft.reversed(i)] = im[i];
                }
                reference_fft(natural_re.data(), natural_im.data(), padded, true);
                std::copy(natural_re.begin(), natural_re.end(), re.begin());
                std::copy(natural_im.begin(), natural_im.end(), im.begin());
            }
            std::complex<float>* to =
                out + (r * static_cast<std::size_t>(bands) + static_cast<std::size_t>(j)) * cols;
            for (std::size_t k = 0; k < cols; ++k) to[k] = std::complex<float>(re[k], im[k]);
            interrupted();
        }
    }
}

}  // namespace quorvel

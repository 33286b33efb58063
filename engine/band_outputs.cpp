#include "engine/band_outputs.hpp"

#include <algorithm>
#include <cmath>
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

// The butterfly stages of cpu_fft on bit-reversed split arrays of n samples,
// with stage len's twiddles at offset len/2 of the tables.  Each lane of a vector runs the same
// IEEE operation, so every instruction set gives the same floats (x86-64 builds get one copy per
// set, chosen when the library loads).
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
            // The four parts and the tables do not overlap.
#pragma GCC ivdep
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
        for (std::size_t i = 1; i < n; ++i) {
            const std::size_t j = bit_reversed(i, log2_ceil(n));
            if (i < j) swaps_.push_back({i, j});
        }
    }

    // Transforms split arrays of n samples in place; false if the result
    // holds a NaN (the arrays are then of no use).
    bool run(float* re, float* im, bool inverse) const {
        for (const auto& [i, j] : swaps_) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
        const float* table_re = inverse ? inverse_re_.data() : forward_re_.data();
        const float* table_im = inverse ? inverse_im_.data() : forward_im_.data();
        butterflies(re, im, n_, table_re, table_im);
        for (std::size_t i = 0; i < n_; ++i) {
            re[i] = re[i] * scale_;
            im[i] = im[i] * scale_;
        }
        // A NaN, once made, is carried into both outputs of every butterfly
        // it enters, so a product that gave one leaves one in the result.
        for (std::size_t i = 0; i < n_; ++i) {
            if (std::isnan(re[i]) || std::isnan(im[i])) return false;
        }
        return true;
    }

private:
    std::size_t n_;
    float scale_;
    std::vector<float> forward_re_, forward_im_, inverse_re_, inverse_im_;
    // The exchanges of cpu_fft's bit-reversal permutation, in its order.
    std::vector<std::pair<std::size_t, std::size_t>> swaps_;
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

    const auto cols = static_cast<std::size_t>(n);
    std::vector<float> gains(static_cast<std::size_t>(bands) * cols);
    for (std::int64_t j = 0; j < bands; ++j) {
        build_response(gains.data() + static_cast<std::size_t>(j) * cols, n, j, Q);
    }

    const std::size_t padded = padded_length(n);
    const table_fft fft(padded);
    std::vector<float> row_re(padded), row_im(padded), re(padded), im(padded);
    for (std::size_t r = 0; r < static_cast<std::size_t>(in.rows()); ++r) {
        // The first layer's buffer: the row, zero-padded, with no imaginary part.
        const auto load = [&] {
            in.read(r, row_re.data());
            std::fill(row_re.begin() + static_cast<std::ptrdiff_t>(cols), row_re.end(), 0.0f);
            std::fill(row_im.begin(), row_im.end(), 0.0f);
        };
        load();
        if (!fft.run(row_re.data(), row_im.data(), false)) {
            load();
            reference_fft(row_re.data(), row_im.data(), padded, false);
        }
        for (std::int64_t j = 0; j < bands; ++j) {
            // The layer's weighting: the same real gain scales both parts of
            // a bin below n; the bins above have no gain and are multiplied
            // by zero, so that a NaN or infinity there still spreads.
            const float* h = gains.data() + static_cast<std::size_t>(j) * cols;
            const auto weigh = [&] {
                for (std::size_t k = 0; k < cols; ++k) {
                    re[k] = row_re[k] * h[k];
                    im[k] = h[k] * row_im[k];
                }
                for (std::size_t k = cols; k < padded; ++k) {
                    re[k] = row_re[k] * 0.0f;
                    im[k] = row_im[k] * 0.0f;
                }
            };
            weigh();
            if (!fft.run(re.data(), im.data(), true)) {
                weigh();
                reference_fft(re.data(), im.data(), padded, true);
            }
            std::complex<float>* to =
                out + (r * static_cast<std::size_t>(bands) + static_cast<std::size_t>(j)) * cols;
            for (std::size_t k = 0; k < cols; ++k) to[k] = std::complex<float>(re[k], im[k]);
            interrupted();
        }
    }
}

}  // namespace quorvel

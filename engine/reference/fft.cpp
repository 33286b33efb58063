#include "engine/reference/fft.hpp"

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <utility>

namespace quorvel {

namespace detail {

// 2*pi rounded to single precision (0x40c90fdb).
constexpr float two_pi = 6.2831855f;
// sin(-3.1415927f) and cos(-3.1415927f), correctly rounded: the length-2 root
// of the forward transform, taken from this table instead of the library so
// that the first stage does not depend on sincosf's last-place behaviour.  The
// inverse uses the negated sine.
constexpr float half_turn_cos = -1.0f;
constexpr float half_turn_sin = 8.7422777e-8f;  // 0x33bbbd2e

bool is_power_of_two(std::size_t n) { return n != 0 && (n & (n - 1)) == 0; }

void bit_reverse(std::vector<sample>& a) {
    const std::size_t n = a.size();
    std::size_t j = 0;
    for (std::size_t i = 1; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; (j & bit) != 0; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
}

sample stage_root(std::size_t len, bool inverse) {
    if (len == 2) return {half_turn_cos, inverse ? -half_turn_sin : half_turn_sin};
    const float theta = (inverse ? two_pi : -two_pi) / static_cast<float>(len);
    float sine = 0.0f;
    float cosine = 0.0f;
    ::sincosf(theta, &sine, &cosine);
    return {cosine, sine};
}

sample complex_product(sample v, sample w) { return v * w; }

}  // namespace detail

void cpu_fft(std::vector<sample>& a, bool inverse) {
    const std::size_t n = a.size();
    if (!detail::is_power_of_two(n))
        throw std::runtime_error("cpu_fft: length must be a power of 2");

    if (n > 1) {
        detail::bit_reverse(a);
        for (std::size_t len = 2; len <= n; len <<= 1) {
            const sample root = detail::stage_root(len, inverse);
            const std::size_t half = len / 2;
            for (std::size_t b = 0; b < n; b += len) {
                // The twiddle restarts at exactly 1 in every block and advances
                // by recurrence rather than from a table: every build and every
                // block then produces the same float values.  std::complex
                // multiplication keeps C99's NaN/infinity recovery.
                sample w(1.0f, 0.0f);
                for (std::size_t q = 0; q < half; ++q) {
                    const sample u = a[b + q];
                    const sample t = a[b + q + half] * w;
                    a[b + q] = sample(u.real() + t.real(), u.imag() + t.imag());
                    a[b + q + half] = sample(u.real() - t.real(), u.imag() - t.imag());
                    w = w * root;
                }
            }
        }
    }

    // One reciprocal square root per call, multiplied into both parts, also
    // for n = 1 where it is exactly 1.
    const float scale = 1.0f / ::sqrtf(static_cast<float>(n));
    for (sample& v : a) v = sample(v.real() * scale, v.imag() * scale);
}

}  // namespace quorvel

// One layer of the cascade on split (real, imaginary) arrays, written once
// for any vector width.
//
// Every kernel instantiated from this template performs exactly the float32
// operations of cpu_fft and apply_layers, on the same operands and with the
// same roundings; only the memory positions of the samples differ:
//
// - The forward transform runs its butterflies on natural-order data, with the
//   stage's twiddles met in bit-reversed order.  That is the very butterfly of
//   the reference transform acting on the bit-reversed copy of the data, so it
//   leaves the spectrum in bit-reversed order: bin k at position rev(k).
// - The inverse transform begins with a bit-reversal, which turns that layout
//   back into the natural order the reference feeds its butterflies with; so
//   the inverse butterflies run in place with no permutation at all.
// - The gains are permuted once per call to the same bit-reversed layout.
//
// Requirements on V, a vector of V::width floats:
//   reg, width, load, store, set1, add, sub, mul,
//   any_unordered(a, b): true if a lane of a or b is NaN,
//   modulus(re, im): per lane, cabsf(re + i im) bit for bit,
//   for width > 1 also pattern, made by pattern_for(d) for a span d < width:
//     split(pat, a, b, lo, hi): from the 2*width floats a:b, gather into lo the
//       elements whose position p has (p mod 2d) < d and into hi the others,
//       each in increasing order of position;
//     join(pat, lo, hi, a, b): the inverse of split;
//     spread(pat, p): load width/d floats from p and repeat each d times;
//     cycle(pat, p): load d floats from p and repeat the group width/d times.
#pragma once

#include <cstddef>

#include "engine/fft.hpp"
#include "engine/twiddles.hpp"

namespace quorvel::kernels {

template <class V>
struct layer_kernel {
    using reg = typename V::reg;
    static constexpr std::size_t W = V::width;

    // The lanes whose plain product is NaN in both parts take the reference
    // multiplication, which applies C99's infinity recovery.
    [[gnu::noinline, gnu::cold]] static void recover(reg vr, reg vi, reg wr, reg wi, reg& tr,
                                                     reg& ti) {
        alignas(64) float a[W], b[W], c[W], d[W], x[W], y[W];
        V::store(a, vr);
        V::store(b, vi);
        V::store(c, wr);
        V::store(d, wi);
        V::store(x, tr);
        V::store(y, ti);
        for (std::size_t l = 0; l < W; ++l) {
            if (x[l] != x[l] && y[l] != y[l]) {
                const sample t = detail::complex_product(sample(a[l], b[l]), sample(c[l], d[l]));
                x[l] = t.real();
                y[l] = t.imag();
            }
        }
        tr = V::load(x);
        ti = V::load(y);
    }

    // u, v <- u + v*w, u - v*w
    static inline void butterfly(reg& ur, reg& ui, reg& vr, reg& vi, reg wr, reg wi) {
        reg tr = V::sub(V::mul(vr, wr), V::mul(vi, wi));
        reg ti = V::add(V::mul(vr, wi), V::mul(vi, wr));
        if (V::any_unordered(tr, ti)) recover(vr, vi, wr, wi, tr, ti);
        const reg sr = V::add(ur, tr);
        const reg si = V::add(ui, ti);
        vr = V::sub(ur, tr);
        vi = V::sub(ui, ti);
        ur = sr;
        ui = si;
    }

    static void forward(float* re, float* im, const twiddle_view& t) {
        const std::size_t n = t.size;
        for (unsigned s = 1; s <= t.log2_size; ++s) {
            const std::size_t d = n >> s;  // distance of a butterfly's two samples
            const std::size_t segments = std::size_t{1} << (s - 1);
            const float* wr = t.forward_re + segments - 1;
            const float* wi = t.forward_im + segments - 1;
            if (d >= W) {
                // Segment g holds butterflies (g*2d + r, g*2d + r + d), all
                // with the twiddle of bit-reversed index g.
                for (std::size_t g = 0; g < segments; ++g) {
                    const reg br = V::set1(wr[g]);
                    const reg bi = V::set1(wi[g]);
                    float* ur = re + g * 2 * d;
                    float* ui = im + g * 2 * d;
                    for (std::size_t r = 0; r < d; r += W) {
                        reg a = V::load(ur + r), b = V::load(ui + r);
                        reg c = V::load(ur + r + d), e = V::load(ui + r + d);
                        butterfly(a, b, c, e, br, bi);
                        V::store(ur + r, a);
                        V::store(ui + r, b);
                        V::store(ur + r + d, c);
                        V::store(ui + r + d, e);
                    }
                }
            } else if constexpr (W > 1) {
                // Several segments per vector pair: gather the butterflies'
                // halves into lanes, the butterfly at lane m being number
                // block/2 + m in (segment, offset) order.
                const auto pat = V::pattern_for(d);
                for (std::size_t block = 0; block < n; block += 2 * W) {
                    reg ur, ui, vr, vi;
                    V::split(pat, V::load(re + block), V::load(re + block + W), ur, vr);
                    V::split(pat, V::load(im + block), V::load(im + block + W), ui, vi);
                    const std::size_t g = block / (2 * d);
                    butterfly(ur, ui, vr, vi, V::spread(pat, wr + g), V::spread(pat, wi + g));
                    reg a, b;
                    V::join(pat, ur, vr, a, b);
                    V::store(re + block, a);
                    V::store(re + block + W, b);
                    V::join(pat, ui, vi, a, b);
                    V::store(im + block, a);
                    V::store(im + block + W, b);
                }
            }
        }
    }

    static void inverse(float* re, float* im, const twiddle_view& t) {
        const std::size_t n = t.size;
        for (unsigned s = 1; s <= t.log2_size; ++s) {
            const std::size_t half = std::size_t{1} << (s - 1);
            const float* wr = t.inverse_re + half - 1;
            const float* wi = t.inverse_im + half - 1;
            if (half >= W) {
                for (std::size_t b = 0; b < n; b += 2 * half) {
                    for (std::size_t q = 0; q < half; q += W) {
                        float* ur = re + b + q;
                        float* ui = im + b + q;
                        reg a = V::load(ur), c = V::load(ui);
                        reg e = V::load(ur + half), f = V::load(ui + half);
                        butterfly(a, c, e, f, V::load(wr + q), V::load(wi + q));
                        V::store(ur, a);
                        V::store(ui, c);
                        V::store(ur + half, e);
                        V::store(ui + half, f);
                    }
                }
            } else if constexpr (W > 1) {
                const auto pat = V::pattern_for(half);
                const reg twr = V::cycle(pat, wr);
                const reg twi = V::cycle(pat, wi);
                for (std::size_t block = 0; block < n; block += 2 * W) {
                    reg ur, ui, vr, vi;
                    V::split(pat, V::load(re + block), V::load(re + block + W), ur, vr);
                    V::split(pat, V::load(im + block), V::load(im + block + W), ui, vi);
                    butterfly(ur, ui, vr, vi, twr, twi);
                    reg a, b;
                    V::join(pat, ur, vr, a, b);
                    V::store(re + block, a);
                    V::store(re + block + W, b);
                    V::join(pat, ui, vi, a, b);
                    V::store(im + block, a);
                    V::store(im + block + W, b);
                }
            }
        }
    }

    static void moduli(const float* re, const float* im, float* out, std::size_t n) {
        for (std::size_t i = 0; i < n; i += W) V::store(out + i, V::modulus(V::load(re + i), V::load(im + i)));
    }

    // One whole layer: forward transform, scaling, weighting (zero gains on
    // the padding bins), inverse transform, scaling, modulus.
    static void layer(float* re, float* im, const twiddle_view& t, const float* gains) {
        const std::size_t n = t.size;
        const reg scale = V::set1(t.scale);
        forward(re, im, t);
        for (std::size_t i = 0; i < n; i += W) {
            const reg g = V::load(gains + i);
            V::store(re + i, V::mul(V::mul(V::load(re + i), scale), g));
            V::store(im + i, V::mul(g, V::mul(V::load(im + i), scale)));
        }
        inverse(re, im, t);
        const reg zero = V::set1(0.0f);
        for (std::size_t i = 0; i < n; i += W) {
            const reg r = V::mul(V::load(re + i), scale);
            const reg m = V::mul(V::load(im + i), scale);
            V::store(re + i, V::modulus(r, m));
            V::store(im + i, zero);
        }
    }
};

}  // namespace quorvel::kernels

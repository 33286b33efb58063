// One layer of the cascade on split (real, imaginary) arrays, written once
// for any vector width.
//
// Every kernel instantiated from this template performs exactly the float32
// operations of cpu_fft and apply_layers, on the same operands and with the
// same roundings; only the memory positions of the samples and the order in
// which independent butterflies run differ:
//
// - The forward transform runs its butterflies on natural-order data, with the
//   stage's twiddles met in bit-reversed order.  That is the very butterfly of
//   the reference transform acting on the bit-reversed copy of the data, so it
//   leaves the spectrum in bit-reversed order: bin k at position rev(k).
// - The inverse transform begins with a bit-reversal, which turns that layout
//   back into the natural order the reference feeds its butterflies with; so
//   the inverse butterflies run in place with no permutation at all.
// - The gains are permuted once per call to the same bit-reversed layout.
// - Stages whose butterflies span at least two vectors run two at a time, on
//   four vectors held in registers.  The stages whose butterflies lie within
//   two vectors, the scaling, the weighting and the inverse stages of the same
//   kind all run on a pair of vectors without leaving the registers.
//
// Each kernel's file is compiled for its own instruction set, so the template
// uses no inline library code (which the linker could share between files):
// only V's intrinsics, builtins and the out-of-line reference functions.
//
// Requirements on V, a vector of V::width floats:
//   reg, width, load, store, set1, add, sub, mul,
//   any_unordered(a, b): true if a lane of a or b is NaN,
//   any_below(a, b, limit): true if a lane of a or b is non-zero with a
//     magnitude below the float whose bit pattern is limit,
//   mul_exact(a, b): the same products as mul, computed in double precision
//     and rounded once to float,
//   any_nonfinite(a, b): true if a lane of a or b is infinite or NaN,
//   all_below(a, b, limit): true if every lane of a and b is below limit in
//     magnitude (false for NaN),
//   hypot(re, im): per lane, float(sqrt(re^2 + im^2)) with the squares and
//     their sum in double precision: cabsf(re + i im) for finite parts,
//   and for width > 1, with spans that are powers of two up to width:
//     regroup<From, To>(lo, hi): rearranges the 2*width elements of a pair of
//       vectors from the layout of span From to that of span To, where the
//       layout of span d holds, at lane m of lo, the element at position
//       (m / d) * 2d + m % d, and at lane m of hi the element d places later
//       (so the layout of span width is the natural order);
//     spread<D>(p): width/D floats from p, each repeated D times;
//     cycle<D>(p): D floats from p, the group repeated width/D times.
#pragma once

#include <cstddef>

#include "engine/kernels/kernels.hpp"
#include "engine/sizes.hpp"
#include "engine/twiddles.hpp"

namespace quorvel::kernels {

// Lane index tables for the layouts above, computed at compile time.
template <std::size_t W>
struct lane_maps {
    static constexpr std::size_t spans = log2_ceil(W) + 1;

    // Position within the pair of the element at lane m of register r.
    static constexpr std::size_t position(std::size_t d, std::size_t r, std::size_t m) {
        return (m / d) * 2 * d + m % d + r * d;
    }

    struct tables {
        // regroup[from][to][r][m]: source lane (0..2W-1 over lo:hi) of lane m of
        // register r, spans given by their logarithms.
        int regroup[spans][spans][2][W];
        int spread[spans][W];
        int cycle[spans][W];
    };

    static constexpr tables make() {
        tables t{};
        for (std::size_t a = 0; a < spans; ++a) {
            const std::size_t from = std::size_t{1} << a;
            for (std::size_t b = 0; b < spans; ++b) {
                const std::size_t to = std::size_t{1} << b;
                for (std::size_t r = 0; r < 2; ++r) {
                    for (std::size_t m = 0; m < W; ++m) {
                        const std::size_t p = position(to, r, m);
                        const std::size_t source_r = (p / from) % 2;
                        const std::size_t source_m = (p / (2 * from)) * from + p % from;
                        t.regroup[a][b][r][m] = static_cast<int>(source_r * W + source_m);
                    }
                }
            }
            for (std::size_t m = 0; m < W; ++m) {
                t.spread[a][m] = static_cast<int>(m / from);
                t.cycle[a][m] = static_cast<int>(m % from);
            }
        }
        return t;
    }

    static constexpr tables table = make();
};

template <class V>
struct layer_kernel {
    using reg = typename V::reg;
    static constexpr std::size_t W = V::width;

    struct product {
        reg re, im;
    };

    // The lanes whose plain product is NaN in both parts take the reference
    // multiplication, which applies C99's infinity recovery.  Rare, so kept
    // out of line; returning by value keeps the hot path's registers out of
    // memory.
    [[gnu::noinline, gnu::cold]] static product recover(reg vr, reg vi, reg wr, reg wi, reg tr,
                                                        reg ti) {
        alignas(64) float a[W], b[W], c[W], d[W], x[W], y[W];
        V::store(a, vr);
        V::store(b, vi);
        V::store(c, wr);
        V::store(d, wi);
        V::store(x, tr);
        V::store(y, ti);
        for (std::size_t l = 0; l < W; ++l) {
            if (x[l] != x[l] && y[l] != y[l])
                reference_product(a[l], b[l], c[l], d[l], x + l, y + l);
        }
        return {V::load(x), V::load(y)};
    }

    // Products with a subnormal operand or result cost the processor a
    // microcode assist of some hundred cycles each, and the gains' tails make
    // such values common.  The products of the very same operands, computed in
    // double precision (where nothing is subnormal) and rounded once to float,
    // are the same values without the assist.  Operands below these bounds
    // select that path; above them every float product stays normal, given
    // twiddles of at least 2^-28 where not zero (checked when the tables are
    // built) and the scale 1/sqrt(n) of at least 2^-14.
    static constexpr unsigned tiny_data = 0x0e800000u;     // 2^-98: data times a twiddle
    static constexpr unsigned tiny_weighed = 0x1b800000u;  // 2^-72: data scaled, then weighted
    static constexpr unsigned tiny_gain = 0x2b800000u;     // 2^-40: a gain

    // Each pass below is written once as a step over a few vectors, run in
    // one of two ways.  The fast way has no call in it, so that the values in
    // flight stay in registers; it gives up, before its first store, when a
    // product comes out NaN in both parts.  The careful way then redoes the
    // step from the unchanged memory, passing such products to the reference
    // multiplication.  Both compute the same values; only their speed differs.
    //
    // The test for tiny operands only buys speed: a float product is the same
    // value with or without it.  Tiny values are common from the weighting on
    // (the gains' tails), so the weighting, the inverse stages and the finish
    // always test; the forward stages test only when the layer's input holds
    // small values (below 2^-60), since otherwise reaching a tiny value there
    // takes improbable cancellations.
    //
    // Where the layer's input is below t.finite_below, no value of the layer
    // can be infinite; a NaN then spreads to both parts of every value it
    // reaches, and without an infinity C99's recovery leaves such products as
    // they are.  The fast way then has nothing to look for and never gives up.
    template <bool Careful, bool ForwardTests, bool Finite = false>
    struct way {
        static constexpr bool is_careful = Careful;
        static constexpr bool forward_tests = Careful || ForwardTests;
        static constexpr bool looks_for_nan = Careful || !Finite;
    };
    template <bool ForwardTests, bool Finite>
    using fast_way = way<false, ForwardTests, Finite>;
    using careful = way<true, true>;
    static constexpr unsigned small_input = 0x21800000u;  // 2^-60

    // u, v <- u + v*w, u - v*w.  Returns false (fast way only) to give up.
    template <class Way, bool TestTiny = true>
    [[gnu::always_inline]] static inline bool butterfly(reg& ur, reg& ui, reg& vr, reg& vi, reg wr,
                                                        reg wi) {
        reg tr, ti;
        if (TestTiny && V::any_below(vr, vi, tiny_data)) {
            tr = V::sub(V::mul_exact(vr, wr), V::mul_exact(vi, wi));
            ti = V::add(V::mul_exact(vr, wi), V::mul_exact(vi, wr));
        } else {
            tr = V::sub(V::mul(vr, wr), V::mul(vi, wi));
            ti = V::add(V::mul(vr, wi), V::mul(vi, wr));
        }
        if (Way::looks_for_nan && V::any_unordered(tr, ti)) {
            if constexpr (!Way::is_careful) return false;
            const product fixed = recover(vr, vi, wr, wi, tr, ti);
            tr = fixed.re;
            ti = fixed.im;
        }
        const reg sr = V::add(ur, tr);
        const reg si = V::add(ui, ti);
        vr = V::sub(ur, tr);
        vi = V::sub(ui, ti);
        ur = sr;
        ui = si;
        return true;
    }

    // cabsf, lane by lane, where a part is infinite or NaN.
    [[gnu::noinline, gnu::cold]] static reg special_moduli(reg re, reg im, reg computed) {
        alignas(64) float r[W], i[W], m[W];
        V::store(r, re);
        V::store(i, im);
        V::store(m, computed);
        for (std::size_t l = 0; l < W; ++l) {
            if (!__builtin_isfinite(r[l]) || !__builtin_isfinite(i[l])) {
                m[l] = reference_modulus(r[l], i[l]);
            }
        }
        return V::load(m);
    }

    // |re + i im| as cabsf gives it.
    static reg modulus(reg re, reg im) {
        const reg m = V::hypot(re, im);
        return V::any_nonfinite(re, im) ? special_moduli(re, im, m) : m;
    }

    // re, im <- (re*scale) * gain, gain * (im*scale)
    template <class Way>
    [[gnu::always_inline]] static inline bool weight(reg& re, reg& im, reg scale, reg g) {
        if (V::any_below(re, im, tiny_weighed)) {
            re = V::mul_exact(V::mul_exact(re, scale), g);
            im = V::mul_exact(g, V::mul_exact(im, scale));
        } else if (V::any_below(g, g, tiny_gain)) {
            // The gains' tails: the scaled data is normal, its weighted value
            // may not be.
            re = V::mul_exact(V::mul(re, scale), g);
            im = V::mul_exact(g, V::mul(im, scale));
        } else {
            re = V::mul(V::mul(re, scale), g);
            im = V::mul(g, V::mul(im, scale));
        }
        return true;
    }

    // The last step of a layer: re <- |re*scale + i im*scale|, im <- 0.
    template <class Way>
    [[gnu::always_inline]] static inline bool finish(reg& re, reg& im, reg scale) {
        reg r, m;
        if (V::any_below(re, im, tiny_data)) {
            r = V::mul_exact(re, scale);
            m = V::mul_exact(im, scale);
        } else {
            r = V::mul(re, scale);
            m = V::mul(im, scale);
        }
        if constexpr (Way::is_careful) {
            re = modulus(r, m);
        } else {
            if (Way::looks_for_nan && V::any_nonfinite(r, m)) return false;
            re = V::hypot(r, m);
        }
        im = V::set1(0.0f);
        return true;
    }

    static void moduli(const float* re, const float* im, float* out, std::size_t n) {
        for (std::size_t i = 0; i < n; i += W)
            V::store(out + i, modulus(V::load(re + i), V::load(im + i)));
    }

    // Runs one step the fast way, or else the careful way.
    template <class Step, class Fast, class... Args>
    [[gnu::always_inline]] static inline void run(Args... args) {
        if (!Step::template apply<Fast>(args...)) redo<Step>(args...);
    }
    template <class Step, class... Args>
    [[gnu::noinline, gnu::cold]] static void redo(Args... args) {
        Step::template apply<careful>(args...);
    }

    // A vector of complex samples, as its real and imaginary parts, and the
    // steps above on such vectors.
    struct cvec {
        reg re, im;
    };
    [[gnu::always_inline]] static inline cvec load(const float* re, const float* im,
                                                   std::size_t at) {
        return {V::load(re + at), V::load(im + at)};
    }
    [[gnu::always_inline]] static inline void store(float* re, float* im, std::size_t at,
                                                    const cvec& v) {
        V::store(re + at, v.re);
        V::store(im + at, v.im);
    }
    template <class Way, bool TestTiny = true>
    [[gnu::always_inline]] static inline bool butterfly(cvec& u, cvec& v, reg wr, reg wi) {
        return butterfly<Way, TestTiny>(u.re, u.im, v.re, v.im, wr, wi);
    }
    template <class Way>
    [[gnu::always_inline]] static inline bool finish(float scale, cvec& a, cvec& b) {
        const reg sc = V::set1(scale);
        return finish<Way>(a.re, a.im, sc) && finish<Way>(b.re, b.im, sc);
    }

    // Forward stage s alone (butterflies at distance d >= W), at offset r of
    // segment g.
    struct forward_single {
        template <class Way>
        [[gnu::always_inline]] static inline bool apply(float* re, float* im, const twiddle_view* t,
                                                        unsigned s, std::size_t g, std::size_t r) {
            const std::size_t d = t->size >> s;
            const std::size_t slot = (std::size_t{1} << (s - 1)) + g;
            const std::size_t at = g * 2 * d + r;
            cvec a = load(re, im, at), b = load(re, im, at + d);
            if (!butterfly<Way, Way::forward_tests>(a, b, V::set1(t->forward_re[slot]),
                                                    V::set1(t->forward_im[slot]))) {
                return false;
            }
            store(re, im, at, a);
            store(re, im, at + d, b);
            return true;
        }
    };

    // Forward stages s and s+1 (distances d and d/2 >= W): each segment of 2d
    // samples is four quarters a, b, c, e; stage s pairs (a, c) and (b, e),
    // stage s+1 pairs (a, b) and (c, e).
    struct forward_double {
        template <class Way>
        [[gnu::always_inline]] static inline bool apply(float* re, float* im, const twiddle_view* t,
                                                        unsigned s, std::size_t g, std::size_t r) {
            const std::size_t d = t->size >> s;
            const std::size_t q = d / 2;
            const std::size_t slot = (std::size_t{1} << (s - 1)) + g;
            const std::size_t next = (std::size_t{1} << s) + 2 * g;
            const std::size_t at = g * 2 * d + r;
            const reg w1r = V::set1(t->forward_re[slot]), w1i = V::set1(t->forward_im[slot]);
            cvec a = load(re, im, at), b = load(re, im, at + q);
            cvec c = load(re, im, at + d), e = load(re, im, at + d + q);
            constexpr bool tests = Way::forward_tests;
            if (!butterfly<Way, tests>(a, c, w1r, w1i) || !butterfly<Way, tests>(b, e, w1r, w1i) ||
                !butterfly<Way, tests>(a, b, V::set1(t->forward_re[next]),
                                       V::set1(t->forward_im[next])) ||
                !butterfly<Way, tests>(c, e, V::set1(t->forward_re[next + 1]),
                                       V::set1(t->forward_im[next + 1]))) {
                return false;
            }
            store(re, im, at, a);
            store(re, im, at + q, b);
            store(re, im, at + d, c);
            store(re, im, at + d + q, e);
            return true;
        }
    };

    // Inverse stage s alone (half-span h >= W) at block b, offset q; the last
    // stage of a layer also finishes it.
    struct inverse_single {
        template <class Way>
        [[gnu::always_inline]] static inline bool apply(float* re, float* im, const twiddle_view* t,
                                                        unsigned s, std::size_t b, std::size_t q,
                                                        bool last, float scale) {
            const std::size_t h = std::size_t{1} << (s - 1);
            const std::size_t at = b + q;
            cvec u = load(re, im, at), v = load(re, im, at + h);
            if (!butterfly<Way>(u, v, V::load(t->inverse_re + h + q),
                                V::load(t->inverse_im + h + q))) {
                return false;
            }
            if (last && !finish<Way>(scale, u, v)) return false;
            store(re, im, at, u);
            store(re, im, at + h, v);
            return true;
        }
    };

    // Inverse stages s and s+1 (half-spans h and 2h, h >= W): quarters a, b,
    // c, e of each 4h samples; stage s pairs (a, b) and (c, e) with twiddle q,
    // stage s+1 pairs (a, c) with twiddle q and (b, e) with twiddle q + h.
    struct inverse_double {
        template <class Way>
        [[gnu::always_inline]] static inline bool apply(float* re, float* im, const twiddle_view* t,
                                                        unsigned s, std::size_t b, std::size_t q,
                                                        bool last, float scale) {
            const std::size_t h = std::size_t{1} << (s - 1);
            const std::size_t at = b + q;
            const reg w1r = V::load(t->inverse_re + h + q), w1i = V::load(t->inverse_im + h + q);
            cvec a = load(re, im, at), bb = load(re, im, at + h);
            cvec c = load(re, im, at + 2 * h), e = load(re, im, at + 3 * h);
            if (!butterfly<Way>(a, bb, w1r, w1i) || !butterfly<Way>(c, e, w1r, w1i) ||
                !butterfly<Way>(a, c, V::load(t->inverse_re + 2 * h + q),
                                V::load(t->inverse_im + 2 * h + q)) ||
                !butterfly<Way>(bb, e, V::load(t->inverse_re + 3 * h + q),
                                V::load(t->inverse_im + 3 * h + q))) {
                return false;
            }
            if (last && (!finish<Way>(scale, a, bb) || !finish<Way>(scale, c, e))) return false;
            store(re, im, at, a);
            store(re, im, at + h, bb);
            store(re, im, at + 2 * h, c);
            store(re, im, at + 3 * h, e);
            return true;
        }
    };

    // The forward stages of spans D, D/2, ..., 1 on one pair of vectors at
    // position `block`, the first of them stage s.
    template <class Way, std::size_t D>
    [[gnu::always_inline]] static inline bool forward_in_pair(reg& r0, reg& i0, reg& r1, reg& i1,
                                                              const twiddle_view* t,
                                                              std::size_t block, unsigned s) {
        if constexpr (D < W) {
            V::template regroup<2 * D, D>(r0, r1);
            V::template regroup<2 * D, D>(i0, i1);
        }
        const std::size_t slot = (std::size_t{1} << (s - 1)) + block / (2 * D);
        if (!butterfly<Way, Way::forward_tests>(r0, i0, r1, i1,
                                                V::template spread<D>(t->forward_re + slot),
                                                V::template spread<D>(t->forward_im + slot))) {
            return false;
        }
        if constexpr (D > 1) {
            return forward_in_pair<Way, D / 2>(r0, i0, r1, i1, t, block, s + 1);
        } else {
            return true;
        }
    }

    // The inverse stages of half-spans H, 2H, ..., W on one pair of vectors.
    template <class Way, std::size_t H>
    [[gnu::always_inline]] static inline bool inverse_in_pair(reg& r0, reg& i0, reg& r1, reg& i1,
                                                              const twiddle_view* t) {
        if constexpr (H > 1) {
            V::template regroup<H / 2, H>(r0, r1);
            V::template regroup<H / 2, H>(i0, i1);
        }
        if (!butterfly<Way>(r0, i0, r1, i1, V::template cycle<H>(t->inverse_re + H),
                            V::template cycle<H>(t->inverse_im + H))) {
            return false;
        }
        if constexpr (H < W) {
            return inverse_in_pair<Way, 2 * H>(r0, i0, r1, i1, t);
        } else {
            return true;
        }
    }

    // Scaling and weighting of a pair of vectors in the layout of span 1, by
    // the pair of gain vectors at `gains` (natural order).
    template <class Way>
    [[gnu::always_inline]] static inline bool weight_pair(cvec& a, cvec& b, const float* gains,
                                                          reg scale) {
        reg g0 = V::load(gains), g1 = V::load(gains + W);
        V::template regroup<W, 1>(g0, g1);
        return weight<Way>(a.re, a.im, scale, g0) && weight<Way>(b.re, b.im, scale, g1);
    }

    // Everything between the wide forward and the wide inverse stages, on the
    // pair of vectors at `block`: the forward stages from stage s on, scaling
    // and weighting, the inverse stages up to half-span W, and the finish when
    // no wide inverse stage follows.
    struct middle {
        template <class Way>
        [[gnu::always_inline]] static inline bool apply(float* re, float* im, const twiddle_view* t,
                                                        const float* gains, std::size_t block,
                                                        unsigned s, bool last) {
            cvec a = load(re, im, block), b = load(re, im, block + W);
            const reg scale = V::set1(t->scale);
            if (!forward_in_pair<Way, W>(a.re, a.im, b.re, b.im, t, block, s) ||
                !weight_pair<Way>(a, b, gains + block, scale) ||
                !inverse_in_pair<Way, 1>(a.re, a.im, b.re, b.im, t)) {
                return false;
            }
            if (last && !finish<Way>(t->scale, a, b)) return false;
            store(re, im, block, a);
            store(re, im, block + W, b);
            return true;
        }
    };

    // The same on four vectors at `block` (4W samples): first the forward
    // stage of span 2W (s), then each pair as above, then the inverse stage
    // of half-span 2W, which pairs vector 0 with 2 and 1 with 3.  Each step
    // runs on both pairs before the next, which keeps more independent work
    // in flight.
    struct middle_quad {
        template <class Way>
        [[gnu::always_inline]] static inline bool apply(float* re, float* im, const twiddle_view* t,
                                                        const float* gains, std::size_t block,
                                                        unsigned s, bool last) {
            cvec a = load(re, im, block), b = load(re, im, block + W);
            cvec c = load(re, im, block + 2 * W), e = load(re, im, block + 3 * W);
            const std::size_t slot = (std::size_t{1} << (s - 1)) + block / (4 * W);
            const reg wr = V::set1(t->forward_re[slot]), wi = V::set1(t->forward_im[slot]);
            const reg scale = V::set1(t->scale);
            if (!butterfly<Way, Way::forward_tests>(a, c, wr, wi) ||
                !butterfly<Way, Way::forward_tests>(b, e, wr, wi) ||
                !forward_in_pair<Way, W>(a.re, a.im, b.re, b.im, t, block, s + 1) ||
                !forward_in_pair<Way, W>(c.re, c.im, e.re, e.im, t, block + 2 * W, s + 1) ||
                !weight_pair<Way>(a, b, gains + block, scale) ||
                !weight_pair<Way>(c, e, gains + block + 2 * W, scale) ||
                !inverse_in_pair<Way, 1>(a.re, a.im, b.re, b.im, t) ||
                !inverse_in_pair<Way, 1>(c.re, c.im, e.re, e.im, t) ||
                !butterfly<Way>(a, c, V::load(t->inverse_re + 2 * W),
                                V::load(t->inverse_im + 2 * W)) ||
                !butterfly<Way>(b, e, V::load(t->inverse_re + 3 * W),
                                V::load(t->inverse_im + 3 * W))) {
                return false;
            }
            if (last && (!finish<Way>(t->scale, a, b) || !finish<Way>(t->scale, c, e))) return false;
            store(re, im, block, a);
            store(re, im, block + W, b);
            store(re, im, block + 2 * W, c);
            store(re, im, block + 3 * W, e);
            return true;
        }
    };

    // One whole layer: forward transform, scaling, weighting (zero gains on
    // the padding bins), inverse transform, scaling, modulus.  n >= 2W.
    static void layer(float* re, float* im, const twiddle_view& t, const float* gains) {
        bool small = false, finite = true;
        for (std::size_t i = 0; i < t.size && (!small || finite); i += W) {
            const reg r = V::load(re + i), m = V::load(im + i);
            small = small || V::any_below(r, m, small_input);
            finite = finite && V::all_below(r, m, t.finite_below);
        }
        if (small) {
            finite ? layer<true, true>(re, im, t, gains) : layer<true, false>(re, im, t, gains);
        } else {
            finite ? layer<false, true>(re, im, t, gains) : layer<false, false>(re, im, t, gains);
        }
    }

    template <bool ForwardTests, bool Finite>
    static void layer(float* re, float* im, const twiddle_view& t, const float* gains) {
        using Fast = fast_way<ForwardTests, Finite>;
        using Inverse = fast_way<true, Finite>;
        const std::size_t n = t.size;
        const unsigned stages = t.log2_size;
        // The stages of spans up to 2W (4W where the row has that many
        // samples) run in registers, the wider ones in passes over the row.
        const bool quad = n >= 4 * W;
        const unsigned inner = log2_ceil(W) + (quad ? 2 : 1);
        const unsigned wide = stages - inner;

        unsigned s = 1;
        for (; s + 1 <= wide; s += 2) {
            const std::size_t segments = std::size_t{1} << (s - 1);
            const std::size_t quarter = (n >> s) / 2;
            for (std::size_t g = 0; g < segments; ++g) {
                for (std::size_t r = 0; r < quarter; r += W)
                    run<forward_double, Fast>(re, im, &t, s, g, r);
            }
        }
        if (s <= wide) {
            const std::size_t segments = std::size_t{1} << (s - 1);
            const std::size_t d = n >> s;
            for (std::size_t g = 0; g < segments; ++g) {
                for (std::size_t r = 0; r < d; r += W)
                    run<forward_single, Fast>(re, im, &t, s, g, r);
            }
            ++s;
        }

        if (quad) {
            for (std::size_t block = 0; block < n; block += 4 * W) {
                run<middle_quad, Fast>(re, im, &t, gains, block, s, wide == 0);
            }
        } else {
            for (std::size_t block = 0; block < n; block += 2 * W) {
                run<middle, Fast>(re, im, &t, gains, block, s, wide == 0);
            }
        }

        s = inner + 1;
        for (; s + 1 <= stages; s += 2) {
            const std::size_t h = std::size_t{1} << (s - 1);
            const bool last = s + 1 == stages;
            for (std::size_t b = 0; b < n; b += 4 * h) {
                for (std::size_t q = 0; q < h; q += W) {
                    run<inverse_double, Inverse>(re, im, &t, s, b, q, last, t.scale);
                }
            }
        }
        if (s <= stages) {
            const std::size_t h = std::size_t{1} << (s - 1);
            for (std::size_t b = 0; b < n; b += 2 * h) {
                for (std::size_t q = 0; q < h; q += W) {
                    run<inverse_single, Inverse>(re, im, &t, s, b, q, true, t.scale);
                }
            }
        }
    }
};

}  // namespace quorvel::kernels

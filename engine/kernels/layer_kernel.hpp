// One layer of the cascade on split (real, imaginary) arrays, written once
// for any vector width: the map of the kernels.
//
// Every kernel performs exactly the float32 operations of cpu_fft and
// apply_layers (engine/reference/), on the same operands and with the same
// roundings; only the memory positions of the samples and the order in which
// independent butterflies run differ:
//
// - The forward transform runs its butterflies on natural-order data, with the
//   stage's twiddles met in bit-reversed order.  That is the very butterfly of
//   the reference transform acting on the bit-reversed copy of the data, so it
//   leaves the spectrum in bit-reversed order: bin k at position rev(k).
// - The inverse transform begins with a bit-reversal, which turns that layout
//   back into the natural order the reference feeds its butterflies with; so
//   the inverse butterflies run in place with no permutation at all.
// - The gains are permuted to the same bit-reversed layout when a response is
//   first prepared, and kept across calls (engine/cascade.cpp).
// - The wide stages, whose butterflies pair vectors at least eight vectors
//   apart, run in passes over the row, two stages per pass (on four vectors)
//   while two remain.  Everything between the last wide forward and the
//   first wide inverse stage (the narrow forward stages, the scaling, the
//   weighting and the narrow inverse stages) runs in one middle pass on eight
//   vectors held in registers (on four or two for rows of only that many
//   vectors).  The last pass also finishes the layer: scaling and modulus.
// - Rows beyond the caches run the same passes part by part, so that each
//   part stays in the cache from one stage to the next (blocked_layer).  A
//   stage's butterflies are independent of each other, so this changes the
//   order of independent butterflies only.
// - Rows shorter than two vectors, and twiddle tables with a non-zero part
//   below 2^-28 (the kernels' products could then leave the normal range
//   where the reference's do not), run the plain kernel instead
//   (vector_layer below).
//
// The pieces:
// - exact_steps.hpp: the arithmetic of one step (butterfly, weighting,
//   finish) and the fast/careful rules that keep it exact.
// - this file: the twiddle lookups, the steps of each pass and the schedule
//   of passes over a row (layer_kernel<V>), and make_kernel<V>.
// - widen.hpp: exact products, moduli and the non-finite test, written once
//   on top of an instruction set's widen-to-double primitives.
// - kernel_<set>.cpp: only what differs between instruction sets.
//
// Each kernel's file is compiled for its own instruction set, so the templates
// use no inline library code (which the linker could share between files):
// only V's intrinsics, builtins and the out-of-line reference functions, and
// every template is instantiated with a V of that file's own.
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

#include <algorithm>
#include <cstddef>

#include "engine/kernels/exact_steps.hpp"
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
    using vec = cvec<V>;
    static constexpr std::size_t W = V::width;
    static constexpr unsigned log2_width = log2_ceil(W);

    // --- Twiddle lookups.  Stage s's twiddles are entries 2^(s-1) .. 2^s - 1
    // of its direction's tables (twiddles.hpp): forward ones in bit-reversed
    // order, one per segment of the row; inverse ones in natural order, one
    // per offset within a block.

    static std::size_t entry(unsigned s, std::size_t i) { return (std::size_t{1} << (s - 1)) + i; }

    // The twiddle of forward stage s for segment g, in every lane.
    static vec forward_twiddle(const twiddle_view* t, unsigned s, std::size_t g) {
        const std::size_t e = entry(s, g);
        return {V::set1(t->forward_re[e]), V::set1(t->forward_im[e])};
    }
    // The twiddles of forward stage s for segments g, g+1, ..., each repeated
    // D times: the stage of span D within a pair of vectors.
    template <std::size_t D>
    static vec forward_twiddles(const twiddle_view* t, unsigned s, std::size_t g) {
        const std::size_t e = entry(s, g);
        return {V::template spread<D>(t->forward_re + e), V::template spread<D>(t->forward_im + e)};
    }
    // The twiddles of inverse stage s for offsets q .. q + W - 1.
    static vec inverse_twiddles(const twiddle_view* t, unsigned s, std::size_t q) {
        const std::size_t e = entry(s, q);
        return {V::load(t->inverse_re + e), V::load(t->inverse_im + e)};
    }
    // The H twiddles of the inverse stage of half-span H within a pair of
    // vectors (stage log2 H + 1, whose entries start at H), repeated.
    template <std::size_t H>
    static vec inverse_twiddles_cycled(const twiddle_view* t) {
        return {V::template cycle<H>(t->inverse_re + H), V::template cycle<H>(t->inverse_im + H)};
    }

    // --- The steps of the passes over a row.  All share one naming scheme:
    // stage s; butterfly distance h (the smaller one where a step runs two
    // stages); block g of 2h samples (4h for two stages) starting at g*2h
    // (g*4h); offset q within the block's first part; quarters x0 .. x3 at
    // block + q, + h, + 2h, + 3h.  Forward stage s has distance n >> s and
    // takes one twiddle per block; inverse stage s has distance 2^(s-1) and
    // takes the twiddles of offsets q ...

    // Forward stage s alone (h = n >> s >= W).
    struct forward_single {
        template <class Way>
        [[gnu::always_inline]] static inline bool apply(float* re, float* im, const twiddle_view* t,
                                                        unsigned s, std::size_t g, std::size_t q) {
            const std::size_t h = t->size >> s;
            const std::size_t at = g * 2 * h + q;
            vec x0 = load<V>(re, im, at), x1 = load<V>(re, im, at + h);
            if (!butterfly<V, Way, Way::tests>(x0, x1, forward_twiddle(t, s, g))) {
                return false;
            }
            store(re, im, at, x0);
            store(re, im, at + h, x1);
            return true;
        }
    };

    // Forward stages s (distance 2h) and s+1 (distance h >= W): stage s pairs
    // (x0, x2) and (x1, x3), stage s+1 pairs (x0, x1) and (x2, x3).
    struct forward_double {
        template <class Way>
        [[gnu::always_inline]] static inline bool apply(float* re, float* im, const twiddle_view* t,
                                                        unsigned s, std::size_t g, std::size_t q) {
            const std::size_t h = (t->size >> s) / 2;
            const std::size_t at = g * 4 * h + q;
            const vec w = forward_twiddle(t, s, g);
            vec x0 = load<V>(re, im, at), x1 = load<V>(re, im, at + h);
            vec x2 = load<V>(re, im, at + 2 * h), x3 = load<V>(re, im, at + 3 * h);
            if (!butterfly<V, Way, Way::tests>(x0, x2, w) ||
                !butterfly<V, Way, Way::tests>(x1, x3, w) ||
                !butterfly<V, Way, Way::tests>(x0, x1, forward_twiddle(t, s + 1, 2 * g)) ||
                !butterfly<V, Way, Way::tests>(x2, x3, forward_twiddle(t, s + 1, 2 * g + 1))) {
                return false;
            }
            store(re, im, at, x0);
            store(re, im, at + h, x1);
            store(re, im, at + 2 * h, x2);
            store(re, im, at + 3 * h, x3);
            return true;
        }
    };

    // Inverse stage s alone (h = 2^(s-1) >= W); the last stage of a layer
    // also finishes it.
    struct inverse_single {
        template <class Way>
        [[gnu::always_inline]] static inline bool apply(float* re, float* im, const twiddle_view* t,
                                                        unsigned s, std::size_t g, std::size_t q,
                                                        bool last) {
            const std::size_t h = std::size_t{1} << (s - 1);
            const std::size_t at = g * 2 * h + q;
            vec x0 = load<V>(re, im, at), x1 = load<V>(re, im, at + h);
            if (!butterfly<V, Way, Way::tests>(x0, x1, inverse_twiddles(t, s, q))) return false;
            if (last && !finish_all<Way>(t, x0, x1)) return false;
            store(re, im, at, x0);
            store(re, im, at + h, x1);
            return true;
        }
    };

    // Inverse stages s (distance h >= W) and s+1 (distance 2h): stage s pairs
    // (x0, x1) and (x2, x3) with twiddle q, stage s+1 pairs (x0, x2) with
    // twiddle q and (x1, x3) with twiddle q + h.
    struct inverse_double {
        template <class Way>
        [[gnu::always_inline]] static inline bool apply(float* re, float* im, const twiddle_view* t,
                                                        unsigned s, std::size_t g, std::size_t q,
                                                        bool last) {
            const std::size_t h = std::size_t{1} << (s - 1);
            const std::size_t at = g * 4 * h + q;
            const vec w = inverse_twiddles(t, s, q);
            vec x0 = load<V>(re, im, at), x1 = load<V>(re, im, at + h);
            vec x2 = load<V>(re, im, at + 2 * h), x3 = load<V>(re, im, at + 3 * h);
            constexpr bool tests = Way::tests;
            if (!butterfly<V, Way, tests>(x0, x1, w) || !butterfly<V, Way, tests>(x2, x3, w) ||
                !butterfly<V, Way, tests>(x0, x2, inverse_twiddles(t, s + 1, q)) ||
                !butterfly<V, Way, tests>(x1, x3, inverse_twiddles(t, s + 1, q + h))) {
                return false;
            }
            if (last && !finish_all<Way>(t, x0, x1, x2, x3)) return false;
            store(re, im, at, x0);
            store(re, im, at + h, x1);
            store(re, im, at + 2 * h, x2);
            store(re, im, at + 3 * h, x3);
            return true;
        }
    };

    // The finish of every vector given.
    template <class Way, class... Vecs>
    [[gnu::always_inline]] static inline bool finish_all(const twiddle_view* t, Vecs&... v) {
        const reg scale = V::set1(t->scale);
        return (finish<V, Way>(v, scale) && ...);
    }

    // --- The middle pass: the narrow stages on a pair of vectors (lo, hi) in
    // registers, the pair's layout regrouped from stage to stage.

    // The forward stages of spans D, D/2, ..., 1, the first of them stage s,
    // on the pair at `block`.
    template <class Way, std::size_t D>
    [[gnu::always_inline]] static inline bool forward_in_pair(vec& lo, vec& hi,
                                                              const twiddle_view* t,
                                                              std::size_t block, unsigned s) {
        if constexpr (D < W) {
            V::template regroup<2 * D, D>(lo.re, hi.re);
            V::template regroup<2 * D, D>(lo.im, hi.im);
        }
        if (!butterfly<V, Way, Way::tests>(lo, hi, forward_twiddles<D>(t, s, block / (2 * D)))) {
            return false;
        }
        if constexpr (D > 1) {
            return forward_in_pair<Way, D / 2>(lo, hi, t, block, s + 1);
        } else {
            return true;
        }
    }

    // The inverse stages of half-spans H, 2H, ..., W on a pair; Tests: whether
    // the butterflies test for tiny operands.
    template <class Way, std::size_t H, bool Tests = true>
    [[gnu::always_inline]] static inline bool inverse_in_pair(vec& lo, vec& hi,
                                                              const twiddle_view* t) {
        if constexpr (H > 1) {
            V::template regroup<H / 2, H>(lo.re, hi.re);
            V::template regroup<H / 2, H>(lo.im, hi.im);
        }
        if (!butterfly<V, Way, Tests>(lo, hi, inverse_twiddles_cycled<H>(t))) return false;
        if constexpr (H < W) {
            return inverse_in_pair<Way, 2 * H, Tests>(lo, hi, t);
        } else {
            return true;
        }
    }

    // Scaling and weighting of a pair in the layout of span 1, by the pair
    // of gain vectors at `gains` (natural order).
    template <class Way>
    [[gnu::always_inline]] static inline void weight_pair(vec& lo, vec& hi, const float* gains,
                                                          reg scale) {
        reg g0 = V::load(gains), g1 = V::load(gains + W);
        V::template regroup<W, 1>(g0, g1);
        weight<V, Way::tests>(lo, scale, g0);
        weight<V, Way::tests>(hi, scale, g1);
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
            vec x0 = load<V>(re, im, block), x1 = load<V>(re, im, block + W);
            const reg scale = V::set1(t->scale);
            if (!forward_in_pair<Way, W>(x0, x1, t, block, s)) return false;
            weight_pair<Way>(x0, x1, gains + block, scale);
            if (!inverse_in_pair<Way, 1>(x0, x1, t)) return false;
            if (last && !finish_all<Way>(t, x0, x1)) return false;
            store(re, im, block, x0);
            store(re, im, block + W, x1);
            return true;
        }
    };

    // The same on 2^(Extra+1) vectors at `block`: first the forward stages of
    // distances 2^Extra W, ..., 2W (the first of them stage s), then each
    // pair as above, then the inverse stages of distances 2W, ...,
    // 2^Extra W.  Each step runs on every pair of vectors before the next,
    // which keeps more independent work in flight than one pair's chain of
    // dependent steps does.
    template <unsigned Extra>
    struct middle_block {
        static constexpr std::size_t count = std::size_t{2} << Extra;  // vectors

        template <class Way>
        [[gnu::always_inline]] static inline bool apply(float* re, float* im, const twiddle_view* t,
                                                        const float* gains, std::size_t block,
                                                        unsigned s, bool last, bool* small_seen) {
            vec x[count];
#pragma GCC unroll 16
            for (std::size_t k = 0; k < count; ++k) x[k] = load<V>(re, im, block + k * W);
            if (!forward_block<Way, count / 2>(x, t, block / W, s)) return false;
#pragma GCC unroll 16
            for (std::size_t k = 0; k < count; k += 2) {
                if (!forward_in_pair<Way, W>(x[k], x[k + 1], t, block + k * W, s + Extra)) {
                    return false;
                }
            }
            const reg scale = V::set1(t->scale);
#pragma GCC unroll 16
            for (std::size_t k = 0; k < count; k += 2) {
                weight_pair<Way>(x[k], x[k + 1], gains + block + k * W, scale);
            }
            // Like the forward stages on a layer's input, the inverse stages
            // here test for tiny operands only where the weighted values hold
            // small ones (below small_input): from larger values, reaching a
            // tiny one within these stages takes improbable cancellations,
            // and the test only buys speed.
            bool small = Way::is_careful;
#pragma GCC unroll 16
            for (std::size_t k = 0; k < count; ++k) {
                small = small || V::any_below(x[k].re, x[k].im, small_input);
            }
            const bool done =
                small ? inverse_block<Way, true>(x, t) : inverse_block<Way, false>(x, t);
            if (!done) return false;
            if (small) *small_seen = true;
            if (last) {
#pragma GCC unroll 16
                for (std::size_t k = 0; k < count; ++k) {
                    if (!finish<V, Way>(x[k], scale)) return false;
                }
            }
#pragma GCC unroll 16
            for (std::size_t k = 0; k < count; ++k) store(re, im, block + k * W, x[k]);
            return true;
        }

        // The forward stages of distances D, D/2, ..., 2 vectors (the first
        // of them stage s) on the vectors x, the first of them vector `first`
        // of the row.
        template <class Way, std::size_t D>
        [[gnu::always_inline]] static inline bool forward_block(vec* x, const twiddle_view* t,
                                                                std::size_t first, unsigned s) {
            if constexpr (D >= 2) {
#pragma GCC unroll 16
                for (std::size_t k = 0; k < count; ++k) {
                    if (k % (2 * D) >= D) continue;
                    const vec w = forward_twiddle(t, s, (first + k) / (2 * D));
                    if (!butterfly<V, Way, Way::tests>(x[k], x[k + D], w)) return false;
                }
                return forward_block<Way, D / 2>(x, t, first, s + 1);
            } else {
                return true;
            }
        }

        // Each pair's inverse stages, then those of distances 2, 4, ..., count/2
        // vectors.
        template <class Way, bool Tests>
        [[gnu::always_inline]] static inline bool inverse_block(vec* x, const twiddle_view* t) {
#pragma GCC unroll 16
            for (std::size_t k = 0; k < count; k += 2) {
                if (!inverse_in_pair<Way, 1, Tests>(x[k], x[k + 1], t)) return false;
            }
            return inverse_block_stages<Way, Tests, 2>(x, t);
        }

        template <class Way, bool Tests, std::size_t D>
        [[gnu::always_inline]] static inline bool inverse_block_stages(vec* x,
                                                                       const twiddle_view* t) {
            if constexpr (D < count) {
                constexpr unsigned stage = log2_width + 1 + log2_ceil(D);
#pragma GCC unroll 16
                for (std::size_t k = 0; k < count; ++k) {
                    if (k % (2 * D) >= D) continue;
                    const vec w = inverse_twiddles(t, stage, (k % (2 * D)) * W);
                    if (!butterfly<V, Way, Tests>(x[k], x[k + D], w)) return false;
                }
                return inverse_block_stages<Way, Tests, 2 * D>(x, t);
            } else {
                return true;
            }
        }
    };

    // --- The schedule of one layer.

    // Chooses how the steps run from the layer's input (exact_steps.hpp).
    // section_bits: 0 for the order that suits the row's length, else the
    // sections of the order of long rows (see blocked_layer), where
    // runs_in_sections allows them.
    static void layer(float* re, float* im, const twiddle_view& t, const float* gains,
                      unsigned section_bits = 0) {
        bool small = false, finite = true;
        for (std::size_t i = 0; i < t.size && (!small || finite); i += W) {
            const reg r = V::load(re + i), m = V::load(im + i);
            small = small || V::any_below(r, m, small_input);
            finite = finite && V::all_below(r, m, t.finite_below);
        }
        const unsigned sections = section_bits != 0             ? section_bits
                                  : t.log2_size >= blocked_from ? default_section_bits
                                                                : 0;
        if (small) {
            finite ? layer<true, true>(re, im, t, gains, sections)
                   : layer<true, false>(re, im, t, gains, sections);
        } else {
            finite ? layer<false, true>(re, im, t, gains, sections)
                   : layer<false, false>(re, im, t, gains, sections);
        }
    }

    // The stages of spans up to 2W (4W or 8W where the row has that many
    // samples) run in the middle pass, the wider ones in passes.
    static constexpr unsigned extra_stages(std::size_t n) {
        return n >= 8 * W ? 2 : n >= 4 * W ? 1 : 0;
    }
    static constexpr unsigned inner_stages(std::size_t n) {
        return log2_width + 1 + extra_stages(n);
    }

    // Whether a row of 2^stages samples (at least 2W) can run in sections
    // of 2^section_bits samples: a section must hold the middle pass's
    // blocks, and the row more than one section.
    static constexpr bool runs_in_sections(unsigned stages, unsigned section_bits) {
        return section_bits >= inner_stages(std::size_t{1} << stages) && section_bits < stages;
    }

    // Where the butterflies of a pass run.  The butterflies of one stage are
    // independent of each other, and a stage whose butterflies pair samples
    // within a stretch of the row needs only the values of the earlier stages
    // within that stretch: so a stage may run part by part, and the next
    // stage may start on a part before the first has finished the others.
    // Every value then meets the same operations on the same operands as when
    // each stage runs over the whole row before the next.
    //
    // A step of block size `span` (2h for one stage of distance h, 4h for
    // two) covers blocks g of span samples and offsets q < h within a block.

    // The blocks within samples [first, first + length), length a multiple
    // of every span run there: the whole row, or a section of it.
    struct section {
        std::size_t first, length;

        template <class Each>
        [[gnu::always_inline]] inline void each(std::size_t span, std::size_t h, Each&& f) const {
            for (std::size_t g = first / span; g < (first + length) / span; ++g) {
                for (std::size_t q = 0; q < h; q += W) f(g, q);
            }
        }
    };

    // The offsets q whose lowest `bits` bits lie in [column, column + width),
    // in every block of the row: a strip of columns, for stages whose
    // distance h is at least 2^bits (their butterflies stay within a column).
    struct strip {
        std::size_t size, column, width;
        unsigned bits;

        template <class Each>
        [[gnu::always_inline]] inline void each(std::size_t span, std::size_t h, Each&& f) const {
            for (std::size_t g = 0; g < size / span; ++g) {
                for (std::size_t high = 0; high < h; high += std::size_t{1} << bits) {
                    for (std::size_t q = high + column; q < high + column + width; q += W) f(g, q);
                }
            }
        }
    };

    // Forward stages s .. end - 1 (distances n >> s) over `where`, two at a
    // time while two remain.
    template <class Forward, class Where>
    static void forward_stages(float* re, float* im, const twiddle_view& t, unsigned s,
                               unsigned end, const Where& where) {
        for (; s + 1 < end; s += 2) {
            const std::size_t h = (t.size >> s) / 2;
            where.each(
                4 * h, h, [&](std::size_t g, std::size_t q) __attribute__((always_inline)) {
                    run<forward_double, Forward>(re, im, &t, s, g, q);
                });
        }
        if (s < end) {
            const std::size_t h = t.size >> s;
            where.each(
                2 * h, h, [&](std::size_t g, std::size_t q) __attribute__((always_inline)) {
                    run<forward_single, Forward>(re, im, &t, s, g, q);
                });
        }
    }

    // Inverse stages s .. end - 1 (distances 2^(s-1)) over `where`, two at a
    // time while two remain; the last stage of the layer finishes it.
    template <class Inverse, class Where>
    static void inverse_stages(float* re, float* im, const twiddle_view& t, unsigned s,
                               unsigned end, const Where& where) {
        for (; s + 1 < end; s += 2) {
            const std::size_t h = std::size_t{1} << (s - 1);
            const bool last = s + 1 == t.log2_size;
            where.each(
                4 * h, h, [&](std::size_t g, std::size_t q) __attribute__((always_inline)) {
                    run<inverse_double, Inverse>(re, im, &t, s, g, q, last);
                });
        }
        if (s < end) {
            const std::size_t h = std::size_t{1} << (s - 1);
            const bool last = s == t.log2_size;
            where.each(
                2 * h, h, [&](std::size_t g, std::size_t q) __attribute__((always_inline)) {
                    run<inverse_single, Inverse>(re, im, &t, s, g, q, last);
                });
        }
    }

    // The middle pass over samples [first, first + length) (a multiple of
    // its blocks), its first forward stage s.  Returns whether a block held
    // small weighted values (exact_steps.hpp): the wide inverse stages after
    // it then test for tiny operands.
    template <class Forward>
    static bool middle_pass(float* re, float* im, const twiddle_view& t, const float* gains,
                            unsigned extra, unsigned s, std::size_t first, std::size_t length) {
        bool small_seen = Forward::tests;
        const bool last = s == 1;
        const std::size_t end = first + length;
        if (extra == 2) {
            for (std::size_t block = first; block < end; block += 8 * W) {
                run<middle_block<2>, Forward>(re, im, &t, gains, block, s, last, &small_seen);
            }
        } else if (extra == 1) {
            for (std::size_t block = first; block < end; block += 4 * W) {
                run<middle_block<1>, Forward>(re, im, &t, gains, block, s, last, &small_seen);
            }
        } else {
            for (std::size_t block = first; block < end; block += 2 * W) {
                run<middle, Forward>(re, im, &t, gains, block, s, last);
            }
        }
        return small_seen;
    }

    template <bool Finite, class Where>
    static void inverse_stages_as(bool tests, float* re, float* im, const twiddle_view& t,
                                  unsigned s, unsigned end, const Where& where) {
        if (tests) {
            inverse_stages<fast_way<true, Finite>>(re, im, t, s, end, where);
        } else {
            inverse_stages<fast_way<false, Finite>>(re, im, t, s, end, where);
        }
    }

    // One whole layer: the wide forward stages, the middle pass, the wide
    // inverse stages.  n >= 2W.
    template <bool ForwardTests, bool Finite>
    static void layer(float* re, float* im, const twiddle_view& t, const float* gains,
                      unsigned section_bits) {
        using Forward = fast_way<ForwardTests, Finite>;
        const std::size_t n = t.size;
        const unsigned stages = t.log2_size;
        const unsigned extra = extra_stages(n);
        const unsigned inner = inner_stages(n);
        const unsigned wide = stages - inner;

        if (section_bits != 0 && runs_in_sections(stages, section_bits)) {
            return blocked_layer<Forward, Finite>(re, im, t, gains, extra, section_bits);
        }

        const section row{0, n};
        forward_stages<Forward>(re, im, t, 1, wide + 1, row);
        const bool small_seen = middle_pass<Forward>(re, im, t, gains, extra, wide + 1, 0, n);
        inverse_stages_as<Finite>(small_seen, re, im, t, inner + 1, stages + 1, row);
    }

    // Rows of 2^blocked_from samples and more leave the processor's own
    // caches, and a pass over the whole row per stage or pair of stages
    // would fetch every sample from farther away each time.  Such a layer
    // runs in three phases, each of which fetches the row once:
    // - the forward stages of distances of at least a section
    //   (2^section_bits samples), strip by strip: a strip takes the same
    //   columns (offsets within a section) in every section of the row, so
    //   it holds both samples of each of these stages' butterflies;
    // - section by section, the remaining forward stages, the middle pass
    //   and the inverse stages of distances below a section;
    // - the remaining inverse stages, strip by strip, the last finishing the
    //   layer.
    // A strip spans as many samples as a section over all sections, so that
    // it and its part of the tables stay in the cache.  Measured here
    // against the passes over the whole row, sections of 2^16 samples made
    // rows of 2^22 to 2^24 samples about 1.3-1.6 times as fast and shorter
    // rows, which a large cache still holds, no faster.
    static constexpr unsigned blocked_from = 22;
    static constexpr unsigned default_section_bits = 16;

    template <class Forward, bool Finite>
    static void blocked_layer(float* re, float* im, const twiddle_view& t, const float* gains,
                              unsigned extra, unsigned section_bits) {
        const std::size_t n = t.size;
        const unsigned stages = t.log2_size;
        const unsigned inner = log2_width + 1 + extra;
        const unsigned wide = stages - inner;
        const unsigned outer = stages - section_bits;  // stages of distances >= a section
        const std::size_t section_size = std::size_t{1} << section_bits;
        const std::size_t width =
            std::min(section_size, std::max<std::size_t>(W, section_size >> outer));

        for (std::size_t column = 0; column < section_size; column += width) {
            forward_stages<Forward>(re, im, t, 1, outer + 1, strip{n, column, width, section_bits});
        }
        bool small_seen = false;
        for (std::size_t first = 0; first < n; first += section_size) {
            const section part{first, section_size};
            forward_stages<Forward>(re, im, t, outer + 1, wide + 1, part);
            const bool small =
                middle_pass<Forward>(re, im, t, gains, extra, wide + 1, first, section_size);
            inverse_stages_as<Finite>(small, re, im, t, inner + 1, section_bits + 1, part);
            small_seen = small_seen || small;
        }
        for (std::size_t column = 0; column < section_size; column += width) {
            inverse_stages_as<Finite>(small_seen, re, im, t, section_bits + 1, stages + 1,
                                      strip{n, column, width, section_bits});
        }
    }
};

// The layer of a vector kernel.  Rows shorter than two vectors, and twiddle
// tables with parts so small that the kernels' products could leave the
// normal range, take the plain layer instead.
template <class V>
void vector_layer(float* re, float* im, const twiddle_view& t, const float* gains) {
    if (t.size < 2 * V::width || !t.moderate) return plain_layer(re, im, t, gains);
    layer_kernel<V>::layer(re, im, t, gains);
}

// The same layer in the order of long rows, with sections of
// 2^section_bits samples, where the row allows them; else in its usual order.
template <class V>
bool layer_in_sections(float* re, float* im, const twiddle_view& t, const float* gains,
                       unsigned section_bits) {
    if (t.size < 2 * V::width || !t.moderate || section_bits == 0 ||
        !layer_kernel<V>::runs_in_sections(t.log2_size, section_bits)) {
        vector_layer<V>(re, im, t, gains);
        return false;
    }
    layer_kernel<V>::layer(re, im, t, gains, section_bits);
    return true;
}

// The kernel record of an instruction set's V.
template <class V>
constexpr kernel make_kernel(const char* name, bool (*supported)(),
                             layer_fn layer = vector_layer<V>) {
    return {name, V::width, supported, layer, moduli<V>, layer_in_sections<V>};
}

}  // namespace quorvel::kernels

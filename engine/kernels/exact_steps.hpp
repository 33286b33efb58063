// The arithmetic of the layer kernels and the rules that keep it exact: what
// one butterfly, weighting or finishing step computes on vectors, and when a
// step must give up and be redone the careful way.  The schedule of stages
// (layer_kernel.hpp) is built from these steps and meets none of the rules
// below except through `run`.
//
// The rule in one sentence: a step reads its vectors, computes everything,
// and stores only once nothing can give up any more; a step that gave up has
// stored nothing, so the careful way can redo it from unchanged memory.
#pragma once

#include <cstddef>

#include "engine/kernels/kernels.hpp"

namespace quorvel::kernels {

// A vector of complex samples, as its real and imaginary parts.
template <class V>
struct cvec {
    typename V::reg re, im;
};

template <class V>
[[gnu::always_inline]] inline cvec<V> load(const float* re, const float* im, std::size_t at) {
    return {V::load(re + at), V::load(im + at)};
}
template <class V>
[[gnu::always_inline]] inline void store(float* re, float* im, std::size_t at, const cvec<V>& v) {
    V::store(re + at, v.re);
    V::store(im + at, v.im);
}

// How a step runs.  The fast way has no call in it, so that the values in
// flight stay in registers; it gives up, before its first store, when a
// product comes out NaN in both parts.  The careful way then redoes the step
// from the unchanged memory, passing such products to the reference
// multiplication.  Both compute the same values; only their speed differs.
//
// The test for tiny operands only buys speed: a float product is the same
// value with or without it.  Tiny values are common from the weighting on
// (the gains' tails), so the gains and the finish are always tested.  The
// forward stages and the weighting look for tiny data only when the layer's
// input holds small values (below small_input), and the inverse stages only
// where the weighted values do (the middle pass judges each of its blocks,
// and the wide inverse passes test wherever a block held small values),
// since otherwise reaching a tiny value takes improbable cancellations.
//
// Where the layer's input is below t.finite_below, no value of the layer can
// be infinite; a NaN then spreads to both parts of every value it reaches,
// and without an infinity C99's recovery leaves such products as they are.
// The fast way then has nothing to look for and never gives up.
template <bool Careful, bool Tests, bool Finite = false>
struct way {
    static constexpr bool is_careful = Careful;
    static constexpr bool tests = Careful || Tests;  // butterflies test for tiny operands
    static constexpr bool looks_for_nan = Careful || !Finite;
};
template <bool Tests, bool Finite>
using fast_way = way<false, Tests, Finite>;
using careful_way = way<true, true>;

// Inputs with a non-zero part below this (2^-60) make the forward stages
// test for tiny operands, and weighted values the inverse stages.
inline constexpr unsigned small_input = 0x21800000u;

// Products with a subnormal operand or result cost the processor a microcode
// assist of some hundred cycles each, and the gains' tails make such values
// common.  The products of the very same operands, computed in double
// precision (where nothing is subnormal) and rounded once to float, are the
// same values without the assist.  Operands below these bounds select that
// path; above them every float product stays normal, given twiddles of at
// least 2^-28 where not zero (checked when the tables are built) and the
// scale 1/sqrt(n) of at least 2^-14.
inline constexpr unsigned tiny_data = 0x0e800000u;     // 2^-98: data times a twiddle
inline constexpr unsigned tiny_weighed = 0x1b800000u;  // 2^-72: data scaled, then weighted
inline constexpr unsigned tiny_gain = 0x2b800000u;     // 2^-40: a gain

// Runs one step the fast way, or else redoes it the careful way.  Step has a
// static `template <class Way> bool apply(args...)` that returns false (the
// fast way only) to give up.
template <class Step, class Careful, class... Args>
[[gnu::noinline, gnu::cold]] void redo(Args... args) {
    Step::template apply<Careful>(args...);
}
template <class Step, class Fast, class... Args>
[[gnu::always_inline]] inline void run(Args... args) {
    if (!Step::template apply<Fast>(args...)) redo<Step, careful_way>(args...);
}

// The lanes whose plain product is NaN in both parts take the reference
// multiplication, which applies C99's infinity recovery.  Rare, so kept out
// of line; returning by value keeps the hot path's registers out of memory.
template <class V>
[[gnu::noinline, gnu::cold]] cvec<V> recover(cvec<V> v, cvec<V> w, cvec<V> t) {
    constexpr std::size_t W = V::width;
    alignas(64) float a[W], b[W], c[W], d[W], x[W], y[W];
    V::store(a, v.re);
    V::store(b, v.im);
    V::store(c, w.re);
    V::store(d, w.im);
    V::store(x, t.re);
    V::store(y, t.im);
    for (std::size_t l = 0; l < W; ++l) {
        if (x[l] != x[l] && y[l] != y[l]) reference_product(a[l], b[l], c[l], d[l], x + l, y + l);
    }
    return {V::load(x), V::load(y)};
}

// u, v <- u + v*w, u - v*w.  Returns false (fast way only) to give up.
template <class V, class Way, bool TestTiny = true>
[[gnu::always_inline]] inline bool butterfly(cvec<V>& u, cvec<V>& v, const cvec<V>& w) {
    using reg = typename V::reg;
    reg tr, ti;
    if (TestTiny && V::any_below(v.re, v.im, tiny_data)) {
        tr = V::sub(V::mul_exact(v.re, w.re), V::mul_exact(v.im, w.im));
        ti = V::add(V::mul_exact(v.re, w.im), V::mul_exact(v.im, w.re));
    } else {
        tr = V::sub(V::mul(v.re, w.re), V::mul(v.im, w.im));
        ti = V::add(V::mul(v.re, w.im), V::mul(v.im, w.re));
    }
    if (Way::looks_for_nan && V::any_unordered(tr, ti)) {
        if constexpr (!Way::is_careful) return false;
        const cvec<V> fixed = recover<V>(v, w, {tr, ti});
        tr = fixed.re;
        ti = fixed.im;
    }
    const reg sr = V::add(u.re, tr);
    const reg si = V::add(u.im, ti);
    v.re = V::sub(u.re, tr);
    v.im = V::sub(u.im, ti);
    u.re = sr;
    u.im = si;
    return true;
}

// cabsf, lane by lane, where a part is infinite or NaN.
template <class V>
[[gnu::noinline, gnu::cold]] typename V::reg special_moduli(typename V::reg re, typename V::reg im,
                                                            typename V::reg computed) {
    constexpr std::size_t W = V::width;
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
template <class V>
inline typename V::reg modulus(typename V::reg re, typename V::reg im) {
    const typename V::reg m = V::hypot(re, im);
    return V::any_nonfinite(re, im) ? special_moduli<V>(re, im, m) : m;
}

// The moduli of n values given as split arrays, n a multiple of V::width.
template <class V>
void moduli(const float* re, const float* im, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; i += V::width)
        V::store(out + i, modulus<V>(V::load(re + i), V::load(im + i)));
}

// v <- (v.re*scale) * gain, gain * (v.im*scale).  Never gives up: a product
// of finite operands is never NaN, and NaN gains or data need no recovery.
// TestData: whether tiny data is looked for (where the forward stages test,
// for the same reason).
template <class V, bool TestData = true>
[[gnu::always_inline]] inline void weight(cvec<V>& v, typename V::reg scale, typename V::reg gain) {
    if (TestData && V::any_below(v.re, v.im, tiny_weighed)) {
        v.re = V::mul_exact(V::mul_exact(v.re, scale), gain);
        v.im = V::mul_exact(gain, V::mul_exact(v.im, scale));
    } else if (V::any_below(gain, gain, tiny_gain)) {
        // The gains' tails: the scaled data is normal, its weighted value
        // may not be.
        v.re = V::mul_exact(V::mul(v.re, scale), gain);
        v.im = V::mul_exact(gain, V::mul(v.im, scale));
    } else {
        v.re = V::mul(V::mul(v.re, scale), gain);
        v.im = V::mul(gain, V::mul(v.im, scale));
    }
}

// The last step of a layer: v <- (|v.re*scale + i v.im*scale|, 0).  The fast
// way gives up on an infinite or NaN part, which needs cabsf's own rules.
template <class V, class Way>
[[gnu::always_inline]] inline bool finish(cvec<V>& v, typename V::reg scale) {
    typename V::reg r, m;
    if (V::any_below(v.re, v.im, tiny_data)) {
        r = V::mul_exact(v.re, scale);
        m = V::mul_exact(v.im, scale);
    } else {
        r = V::mul(v.re, scale);
        m = V::mul(v.im, scale);
    }
    if constexpr (Way::is_careful) {
        v.re = modulus<V>(r, m);
    } else {
        if (Way::looks_for_nan && V::any_nonfinite(r, m)) return false;
        v.re = V::hypot(r, m);
    }
    v.im = V::set1(0.0f);
    return true;
}

}  // namespace quorvel::kernels

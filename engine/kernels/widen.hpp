// What every vector kernel computes the same way once its floats are widened
// to double precision: exact products, cabsf's modulus of finite parts, and
// the test for infinite or NaN parts.  An instruction set supplies only its
// primitives (P below); widened<P> adds these on top.
//
// Requirements on P beyond those of layer_kernel.hpp's V (less mul_exact,
// hypot and any_nonfinite):
//   wide: a vector of width/2 doubles;
//   widen_lo(a), widen_hi(a): the lower and the upper half of a's lanes,
//     converted exactly to double;
//   narrow(lo, hi): both rounded to float, lo's lanes first;
//   wide_mul, wide_add, wide_sqrt: double-precision arithmetic, each
//     correctly rounded;
//   and optionally, where the instruction set has a quick estimate of
//   reciprocal square roots (flagged by estimates_roots = true):
//     root_estimate(s): per lane, sqrt(s) within a relative 2^-41 for every
//       s >= 0 that is a sum of two squares of floats, zero included
//       (anything for an infinite or NaN s: such lanes are redone by cabsf's
//       rules after the modulus);
//     any_near_midpoint(y): true if a lane of y lies within 2^-39 of a float
//       rounding midpoint (relatively), or below the normal floats but not
//       zero.
#pragma once

#include <type_traits>

namespace quorvel::kernels {

template <class P, class = void>
struct estimates_roots : std::false_type {};
template <class P>
struct estimates_roots<P, std::void_t<decltype(P::estimates_roots)>>
    : std::bool_constant<P::estimates_roots> {};

template <class P>
struct widened : P {
    using reg = typename P::reg;
    using wide = typename P::wide;

    // The product of two floats is exact in double precision, so rounding it
    // once to float gives the float product without a subnormal assist.
    static reg mul_exact(reg a, reg b) {
        return P::narrow(P::wide_mul(P::widen_lo(a), P::widen_lo(b)),
                         P::wide_mul(P::widen_hi(a), P::widen_hi(b)));
    }

    // In double precision the squares neither overflow nor underflow and
    // their sum is rounded once; its square root rounded to float is cabsf's
    // result for every finite pair.
    //
    // The division unit that takes those roots is the slowest part of the
    // layer's last pass.  Where the instruction set estimates roots quickly,
    // the upper half of the lanes is found from the estimate y instead, in
    // the arithmetic units, while the division unit takes the lower half:
    // the double-precision root lies within 2^-41 + 2^-53 of y, so where y is
    // farther than that from every float rounding midpoint (and rounds to a
    // normal float or zero), y and the root round to the same float.  Only a
    // lane next to a midpoint (about one vector in four thousand) fails that
    // check; its half then takes the square roots after all.
    static reg hypot(reg re, reg im) {
        const wide lo = squares(P::widen_lo(re), P::widen_lo(im));
        const wide hi = squares(P::widen_hi(re), P::widen_hi(im));
        const wide root_lo = P::wide_sqrt(lo);
        if constexpr (estimates_roots<P>::value) {
            const wide root_hi = P::root_estimate(hi);
            if (!P::any_near_midpoint(root_hi)) return P::narrow(root_lo, root_hi);
        }
        return P::narrow(root_lo, P::wide_sqrt(hi));
    }

    // x - x is 0 for every finite x and NaN for an infinity or a NaN.
    static bool any_nonfinite(reg re, reg im) {
        const reg check = P::add(P::sub(re, re), P::sub(im, im));
        return P::any_unordered(check, check);
    }

private:
    static wide squares(wide re, wide im) {
        return P::wide_add(P::wide_mul(re, re), P::wide_mul(im, im));
    }
};

}  // namespace quorvel::kernels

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
//     correctly rounded.
#pragma once

namespace quorvel::kernels {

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
    static reg hypot(reg re, reg im) {
        return P::narrow(norm(P::widen_lo(re), P::widen_lo(im)),
                         norm(P::widen_hi(re), P::widen_hi(im)));
    }

    // x - x is 0 for every finite x and NaN for an infinity or a NaN.
    static bool any_nonfinite(reg re, reg im) {
        const reg check = P::add(P::sub(re, re), P::sub(im, im));
        return P::any_unordered(check, check);
    }

private:
    static wide norm(wide re, wide im) {
        return P::wide_sqrt(P::wide_add(P::wide_mul(re, re), P::wide_mul(im, im)));
    }
};

}  // namespace quorvel::kernels

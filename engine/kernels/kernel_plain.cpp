// The plain kernel: the layer's algorithm one float at a time.  It runs on
// every processor and serves the vector kernels for short rows.
#include <cstddef>

#include "engine/kernels/kernels.hpp"
#include "engine/kernels/layer_kernel.hpp"

namespace quorvel::kernels {

namespace {

struct plain_simd {
    using reg = float;
    static constexpr std::size_t width = 1;

    static reg load(const float* p) { return *p; }
    static void store(float* p, reg v) { *p = v; }
    static reg set1(float v) { return v; }
    static reg add(reg a, reg b) { return a + b; }
    static reg sub(reg a, reg b) { return a - b; }
    static reg mul(reg a, reg b) { return a * b; }
    static bool any_unordered(reg a, reg b) { return a != a || b != b; }
    // One float at a time there is nothing to gain from avoiding assists.
    static bool any_below(reg, reg, unsigned) { return false; }
    static reg mul_exact(reg a, reg b) { return a * b; }
    static bool any_nonfinite(reg, reg) { return false; }
    static bool all_below(reg a, reg b, float limit) {
        return __builtin_fabsf(a) < limit && __builtin_fabsf(b) < limit;
    }
    static reg hypot(reg re, reg im) { return reference_modulus(re, im); }

    template <std::size_t From, std::size_t To>
    static void regroup(reg&, reg&) {}
    template <std::size_t D>
    static reg spread(const float* p) {
        return *p;
    }
    template <std::size_t D>
    static reg cycle(const float* p) {
        return *p;
    }
};

}  // namespace

void plain_layer(float* re, float* im, const twiddle_view& t, const float* gains) {
    if (t.size == 1) {
        // No butterflies: the layer is its scalings, its weighting and the modulus.
        cvec<plain_simd> v{*re, *im};
        const float scale = t.scale;
        weight<plain_simd>(v, scale, *gains);
        finish<plain_simd, careful_way>(v, scale);
        *re = v.re;
        *im = v.im;
        return;
    }
    layer_kernel<plain_simd>::layer(re, im, t, gains);
}

const kernel plain = make_kernel<plain_simd>("plain", always_supported, plain_layer);

}  // namespace quorvel::kernels

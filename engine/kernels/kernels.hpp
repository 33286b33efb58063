// The vector kernels of the layer cascade and the choice among them.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/twiddles.hpp"

namespace quorvel::kernels {

// One layer on a row held as split arrays of t.size samples (t.size a power
// of two): forward transform, scaling, weighting by `gains` (t.size gains in
// bit-reversed order, zero on the padding bins), inverse transform, scaling,
// and modulus into `re` with `im` cleared.  The gains lie in [0, 1] or are
// NaN, as the filter bank's responses do.  The result is identical to one layer of
// apply_layers on the same row.
using layer_fn = void (*)(float* re, float* im, const twiddle_view& t, const float* gains);

// The moduli of n complex values given as split arrays; n a multiple of the
// kernel's width.  The layers' last step, exposed for testing against cabsf.
using modulus_fn = void (*)(const float* re, const float* im, float* out, std::size_t n);

// The layer of layer_fn, always in the order that rows beyond the caches
// take: in sections of 2^section_bits samples (strips of columns for the
// stages that pair samples at least a section apart), where the row's length
// allows such sections (more than one section, each holding the blocks of
// the stages run in registers).  Returns whether it ran so; otherwise it ran
// the usual order.  The same bits either way: exposed so that tests can
// check that order on short rows.
using sectioned_layer_fn = bool (*)(float* re, float* im, const twiddle_view& t, const float* gains,
                                    unsigned section_bits);

struct kernel {
    const char* name;
    std::size_t width;  // floats per vector
    bool (*supported)();
    layer_fn layer;
    modulus_fn modulus;
    sectioned_layer_fn layer_in_sections;
};

// Every kernel built into this module, widest first; the last is the plain
// one, which runs everywhere.
const std::vector<const kernel*>& all_kernels();

// The widest kernel this processor runs; chosen once, on first use.
const kernel& best_kernel();

// For kernels that every processor of the family runs.  Out of line, like
// everything the kernels share (see layer_kernel.hpp).
bool always_supported();

// The plain layer, used by the vector kernels for lengths shorter than two
// vectors.
void plain_layer(float* re, float* im, const twiddle_view& t, const float* gains);

// cabsf(re + i im) and the complex product (vr + i vi)(wr + i wi) as the
// reference cascade computes them, out of line: the kernels, each compiled for
// its own instruction set, call these instead of instantiating any inline
// library code of their own.
float reference_modulus(float re, float im);
void reference_product(float vr, float vi, float wr, float wi, float* re, float* im);

extern const kernel plain;
#if defined(__x86_64__)
extern const kernel sse2;
extern const kernel avx2;
extern const kernel avx512;
#endif

}  // namespace quorvel::kernels

/*
 * Picks the kernel for the running processor by taking the first supported entry of an ordered
 * list, and holds the scalar reference arithmetic the kernels share.
 */
#include "engine/kernels/kernels.hpp"

#include <complex>

#include "engine/reference/fft.hpp"

namespace quorvel::kernels {

float reference_modulus(float re, float im) { return std::abs(std::complex<float>(re, im)); }

void reference_product(float vr, float vi, float wr, float wi, float* re, float* im) {
    const std::complex<float> t = detail::complex_product({vr, vi}, {wr, wi});
    *re = t.real();
    *im = t.imag();
}

bool always_supported() { return true; }

const std::vector<const kernel*>& all_kernels() {
#if defined(__x86_64__)
    static const std::vector<const kernel*> list{&avx512, &avx2, &sse2, &plain};
#else
    static const std::vector<const kernel*> list{&plain};
#endif
    return list;
}

const kernel& best_kernel() {
    // The static initializer runs once, even with concurrent first callers.
    static const kernel* chosen = [] {
        for (const kernel* k : all_kernels()) {
            if (k->supported()) return k;
        }
        // Not reached while plain, whose check always succeeds, stays in the list.
        return &plain;
    }();
    return *chosen;
}

}  // namespace quorvel::kernels

// libFuzzer target for cpu_fft: every length from 0 to 2^16, both directions.
//
// Input: byte 0 holds flags (bit 0: inverse; bit 1: the length is 2^(s mod 17)
// instead of s itself; bit 2: moderate instead of raw sample values), bytes 1-2
// hold s, and the rest are the samples, real part then imaginary part, repeated
// cyclically up to the length (see fuzz_input.hpp).
//
// Properties:
// - a length that is not a power of two throws std::runtime_error with the
//   transform's message and leaves every sample as it was;
// - a power of two never throws and keeps the length;
// - length 1 multiplies by exactly 1: the same bits, or NaN for NaN;
// - a NaN or infinite part anywhere reaches every output sample (length >= 2),
//   since every butterfly passes a non-finite value to both of its outputs;
// - for finite moderate samples the transform is unitary within its rounding:
//   the norm is kept, and the opposite direction gives the samples back.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/reference/fft.hpp"
#include "fuzz_input.hpp"

namespace {

using namespace quorvel::fuzz;

constexpr std::size_t max_log2_length = 16;

// Bound on |FFT'(x) - FFT(x)| / |x| for one direction.  The twiddle advances by
// one rounded complex product per butterfly, so after q steps it is off by at
// most about 3.7 q units in the last place (sqrt(5) per product plus the root's
// own rounding); the last stage takes q up to n/2 and the stages together add
// up to less than 4 n units.  Each stage's butterfly products and sums add a
// few more, and the 1/sqrt(n) scaling two.
double tolerance(std::size_t n) {
    const double unit = std::ldexp(1.0, -24);
    const double stages = std::log2(static_cast<double>(n));
    return (4.0 * static_cast<double>(n) + 8.0 * stages + 8.0) * unit;
}

void check_refused_length(std::vector<sample>& a, bool inverse) {
    const std::vector<sample> before = a;
    try {
        quorvel::cpu_fft(a, inverse);
    } catch (const std::runtime_error& e) {
        FUZZ_CHECK(std::string(e.what()) == "cpu_fft: length must be a power of 2");
        FUZZ_CHECK(same_bits(a, before));
        return;
    }
    fail("a length that is not a power of two was transformed", __FILE__, __LINE__);
}

void check_transform(std::vector<sample>& a, bool inverse, bool moderate) {
    const std::vector<sample> before = a;
    const std::size_t n = a.size();
    quorvel::cpu_fft(a, inverse);  // an exception here escapes and is a crash
    FUZZ_CHECK(a.size() == n);

    if (n == 1) {
        for (const auto& [out, in] :
             {std::pair{a[0].real(), before[0].real()}, std::pair{a[0].imag(), before[0].imag()}}) {
            FUZZ_CHECK(std::isnan(in) ? std::isnan(out) : bits(out) == bits(in));
        }
        return;
    }

    if (!all_finite(before)) {
        for (const sample& v : a) FUZZ_CHECK(!finite(v));
        return;
    }

    if (!moderate) return;
    const double size = norm(before);
    const double bound = tolerance(n) * size;
    FUZZ_CHECK(std::fabs(norm(a) - size) <= bound);
    quorvel::cpu_fft(a, !inverse);
    FUZZ_CHECK(distance(a, before) <= 2.0 * bound);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    reader in(data, size);
    const auto flags = in.take<std::uint8_t>();
    const auto selector = in.take<std::uint16_t>();
    const bool inverse = (flags & 1) != 0;
    const bool power_length = (flags & 2) != 0;
    const bool moderate = (flags & 4) != 0;

    const std::size_t n =
        power_length ? std::size_t{1} << (selector % (max_log2_length + 1)) : selector;
    values source(in, moderate);
    std::vector<sample> a(n);
    for (sample& v : a) {
        const float re = source.next();
        v = sample(re, source.next());
    }

    if (is_power_of_two(n)) {
        check_transform(a, inverse, moderate);
    } else {
        check_refused_length(a, inverse);
    }
    return 0;
}

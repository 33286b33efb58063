// libFuzzer target for the filter bank and the layer cascade.
//
// Input: byte 0 holds flags (bit 0: a row length beyond the response limit;
// bit 1: J and Q as 8-bit instead of 32-bit integers; bit 2: moderate instead
// of raw sample values; bit 3: the whole working buffer from the input instead
// of a real row padded with zeros; bits 4 to 7: s - 1 for the sections of
// 2^s samples of the sectioned order below), then the row length selector (16 bits),
// J, Q, depth (32 bits; above 16 it is folded into 1..16) and the sample
// values, repeated cyclically (see fuzz_input.hpp).
//
// J and Q are otherwise free, so the bank's size limits are met as often as
// the fuzzer likes; a bank the limits accept is only built when it is small
// (filter count times row length at most 2^16, or empty rows), so that every
// input stays cheap.
//
// Properties:
// - build_filter_bank refuses exactly what the documented limits refuse, with
//   the documented exception and message, and otherwise returns J*Q responses
//   of n gains, each gain NaN or between 0 and the peak 0.98;
// - apply_layers refuses an empty bank with depth >= 1 on a row with samples
//   (std::invalid_argument, buffer untouched) and throws nothing else;
// - depth <= 0 leaves the buffer as it was, bit for bit;
// - otherwise every sample becomes a modulus: a real part that is NaN or a
//   non-negative value without a sign bit, and an imaginary part of +0.0;
// - a NaN or infinite part anywhere in the buffer leaves every sample
//   non-finite, since both transforms spread it to every bin and sample and
//   neither a gain nor the zero weighting can make it finite again;
// - every vector kernel the processor runs, given the same buffer, ends with
//   the same bits as apply_layers (NaN in the same places; payloads may
//   differ), both in the order the row's length takes and in the order of
//   rows beyond the caches (sections and strips) with the sections the
//   flags name, where the row allows them.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/cascade.hpp"
#include "engine/kernels/kernels.hpp"
#include "engine/reference/filter_bank.hpp"
#include "engine/reference/layers.hpp"
#include "engine/responses.hpp"
#include "engine/twiddles.hpp"
#include "fuzz_input.hpp"

namespace {

using namespace quorvel::fuzz;

// The engine's documented container limits, those of its 32-bit origin.
constexpr std::int64_t max_response_samples = 536870911;
constexpr std::int64_t max_filters = 178956970;
constexpr std::int64_t response_overhead_bytes = 12;
constexpr std::int64_t max_bank_bytes = std::int64_t{1} << 31;
const std::string vector_too_large = "cannot create std::vector larger than max_size()";
const std::string too_many_filters = "vector::_M_fill_insert";
const std::string empty_bank =
    "the filter bank is empty (J*Q = 0): depth >= 1 needs at least one filter";

constexpr std::int64_t max_row_length = 4096;
constexpr std::int64_t max_bank_gains = 65536;
constexpr int max_depth = 16;

enum class outcome { built, too_long, too_many, too_large };

outcome expected_outcome(std::int64_t n, std::int64_t count) {
    if (n > max_response_samples) return outcome::too_long;
    if (count < 0 || count > max_filters) return outcome::too_many;
    if (count * (4 * n + response_overhead_bytes) > max_bank_bytes) return outcome::too_large;
    return outcome::built;
}

void check_refused(std::int64_t n, int J, int Q, outcome expected) {
    try {
        quorvel::build_filter_bank(n, J, Q);
    } catch (const std::length_error& e) {
        FUZZ_CHECK(expected != outcome::too_large);
        FUZZ_CHECK(e.what() ==
                   (expected == outcome::too_long ? vector_too_large : too_many_filters));
        return;
    } catch (const std::bad_alloc&) {
        FUZZ_CHECK(expected == outcome::too_large);
        return;
    }
    fail("a bank beyond the limits was built", __FILE__, __LINE__);
}

void check_bank(const quorvel::filter_bank& bank, std::int64_t n, std::int64_t count) {
    FUZZ_CHECK(bank.size() == count);
    FUZZ_CHECK(bank.length() == n);
    // The normalised peak g*m may round up to two units above 0.98.
    const float highest = std::nextafter(std::nextafter(0.98f, 1.0f), 1.0f);
    for (std::int64_t j = 0; j < count; ++j) {
        const float* gains = bank[j];
        for (std::int64_t k = 0; k < n; ++k) {
            FUZZ_CHECK(std::isnan(gains[k]) || (gains[k] >= 0.0f && gains[k] <= highest));
        }
    }
}

std::size_t padded_length(std::int64_t n) {
    std::size_t p = 1;
    while (static_cast<std::int64_t>(p) < n) p <<= 1;
    return p;
}

void check_layers(std::vector<sample>& buffer, const quorvel::filter_bank& bank, int depth,
                  std::int64_t n) {
    const std::vector<sample> before = buffer;
    if (bank.empty() && depth >= 1 && n >= 1) {
        try {
            quorvel::apply_layers(buffer, bank, depth, n);
        } catch (const std::invalid_argument& e) {
            FUZZ_CHECK(e.what() == empty_bank);
            FUZZ_CHECK(same_bits(buffer, before));
            return;
        }
        fail("layers ran on an empty bank", __FILE__, __LINE__);
    }

    quorvel::apply_layers(buffer, bank, depth, n);  // an exception here is a crash
    FUZZ_CHECK(buffer.size() == before.size());
    if (depth <= 0) {
        FUZZ_CHECK(same_bits(buffer, before));
        return;
    }
    for (const sample& v : buffer) {
        FUZZ_CHECK(bits(v.imag()) == 0);
        FUZZ_CHECK(std::isnan(v.real()) || !std::signbit(v.real()));
    }
    if (!all_finite(before)) {
        for (const sample& v : buffer) FUZZ_CHECK(!finite(v));
    }
}

struct kernel_result {
    const quorvel::kernels::kernel* kernel;
    std::vector<float> re, im;
};

// The buffer as split arrays for kernel k.
kernel_result split(const quorvel::kernels::kernel* k, const std::vector<sample>& buffer) {
    kernel_result r{k, {}, {}};
    for (const sample& v : buffer) {
        r.re.push_back(v.real());
        r.im.push_back(v.imag());
    }
    return r;
}

// Runs the layers with every kernel this processor supports, from the same
// buffer the reference is about to transform: through the cascade, and
// layer by layer in the sectioned order with sections of 2^section_bits.
std::vector<kernel_result> run_kernels(const std::vector<sample>& buffer, int J, int Q, int depth,
                                       std::int64_t n, unsigned section_bits) {
    std::vector<kernel_result> results;
    const std::int64_t filters = std::int64_t{J} * Q;
    if (depth < 1 || n < 1 || filters < 1) return results;
    const quorvel::WSTConfigWrapper cfg{J, Q, depth, false, 0.0f};
    const auto tables = quorvel::twiddles_for(buffer.size());
    const quorvel::twiddle_view view = tables->view(buffer.size());
    for (const quorvel::kernels::kernel* k : quorvel::kernels::all_kernels()) {
        if (!k->supported()) continue;
        kernel_result r = split(k, buffer);
        const quorvel::cascade layers(cfg, 1, n, *k);
        FUZZ_CHECK(layers.padded_length() == buffer.size());
        layers.run(r.re.data(), r.im.data());
        results.push_back(std::move(r));

        kernel_result sectioned = split(k, buffer);
        for (int layer = 0; layer < depth; ++layer) {
            const std::vector<float> gains = quorvel::permuted_response(
                n, quorvel::selected_filter(layer, filters, depth), Q, buffer.size());
            k->layer_in_sections(sectioned.re.data(), sectioned.im.data(), view, gains.data(),
                                 section_bits);
        }
        results.push_back(std::move(sectioned));
    }
    return results;
}

void check_same_as_reference(const std::vector<kernel_result>& results,
                             const std::vector<sample>& reference) {
    for (const kernel_result& r : results) {
        for (std::size_t i = 0; i < reference.size(); ++i) {
            const float re = reference[i].real();
            FUZZ_CHECK((std::isnan(re) && std::isnan(r.re[i])) || bits(re) == bits(r.re[i]));
            FUZZ_CHECK(bits(reference[i].imag()) == bits(r.im[i]));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    reader in(data, size);
    const auto flags = in.take<std::uint8_t>();
    const bool beyond_limit = (flags & 1) != 0;
    const bool small_config = (flags & 2) != 0;
    const bool moderate = (flags & 4) != 0;
    const bool whole_buffer = (flags & 8) != 0;
    const unsigned section_bits = 1u + (flags >> 4);

    const auto selector = in.take<std::uint16_t>();
    const std::int64_t n = beyond_limit ? max_response_samples + 1 + (std::int64_t{selector} << 20)
                                        : std::int64_t{selector} % (max_row_length + 1);
    const int J = small_config ? in.take<std::int8_t>() : in.take<std::int32_t>();
    const int Q = small_config ? in.take<std::int8_t>() : in.take<std::int32_t>();
    int depth = in.take<std::int32_t>();
    if (depth > max_depth) depth = 1 + (depth - max_depth - 1) % max_depth;

    const std::int64_t count = std::int64_t{J} * std::int64_t{Q};
    const outcome expected = expected_outcome(n, count);
    if (expected != outcome::built) {
        check_refused(n, J, Q, expected);
        return 0;
    }
    if (n > 0 && count * n > max_bank_gains) return 0;  // accepted, but too costly to build

    const quorvel::filter_bank bank = quorvel::build_filter_bank(n, J, Q);
    check_bank(bank, n, count);

    values source(in, moderate);
    std::vector<sample> buffer(padded_length(n));
    if (whole_buffer) {
        for (sample& v : buffer) {
            const float re = source.next();
            v = sample(re, source.next());
        }
    } else {
        for (std::int64_t k = 0; k < n; ++k)
            buffer[static_cast<std::size_t>(k)] = sample(source.next(), 0.0f);
    }
    const std::vector<kernel_result> kernel_results =
        run_kernels(buffer, J, Q, depth, n, section_bits);
    check_layers(buffer, bank, depth, n);
    check_same_as_reference(kernel_results, buffer);
    return 0;
}

// Decoding of raw fuzz inputs and the check that stops a run on a violated
// property.  Shared by the fuzz targets of the numeric core.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

// Helpers that loop over whole sequences give the fuzzer no useful feedback
// and would dominate the run time with coverage callbacks; they are left
// uninstrumented.
#if defined(__clang__)
#define QUORVEL_UNTRACED __attribute__((no_sanitize("coverage")))
#else
#define QUORVEL_UNTRACED
#endif

namespace quorvel::fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: property violated: %s\n", file, line, what);
    std::abort();
}

// Aborts, so that libFuzzer saves the input as a crash, when a property fails.
#define FUZZ_CHECK(condition) \
    ((condition) ? static_cast<void>(0) : ::quorvel::fuzz::fail(#condition, __FILE__, __LINE__))

// Reads fixed-size little-endian fields from the front of an input; fields
// past its end read as zero, so every input, even an empty one, decodes.
class reader {
public:
    reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    template <class T>
    T take() {
        unsigned char bytes[sizeof(T)] = {};
        for (unsigned char& b : bytes) {
            if (pos_ < size_) b = data_[pos_++];
        }
        T value;
        std::memcpy(&value, bytes, sizeof value);
        return value;
    }

    const std::uint8_t* rest() const { return data_ + pos_; }
    std::size_t remaining() const { return size_ - pos_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// An endless stream of float values made from the bytes after the header,
// repeated cyclically (all zeros when there are none).  Raw values are any
// 32-bit pattern: NaN payloads, infinities, subnormals, extremes.  Moderate
// values are a 16-bit integer over 256, finite with |v| <= 128, for checks
// that need arithmetic free of overflow.
class values {
public:
    values(const reader& in, bool moderate)
        : data_(in.rest()), size_(in.remaining()), moderate_(moderate) {}

    QUORVEL_UNTRACED float next() {
        if (moderate_) return static_cast<float>(take<std::int16_t>()) / 256.0f;
        return take<float>();
    }

private:
    template <class T>
    QUORVEL_UNTRACED T take() {
        unsigned char bytes[sizeof(T)] = {};
        if (size_ > 0) {
            for (unsigned char& b : bytes) {
                b = data_[pos_];
                if (++pos_ == size_) pos_ = 0;
            }
        }
        T value;
        std::memcpy(&value, bytes, sizeof value);
        return value;
    }

    const std::uint8_t* data_;
    std::size_t size_;
    bool moderate_;
    std::size_t pos_ = 0;
};

using sample = std::complex<float>;

inline std::uint32_t bits(float v) {
    std::uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

QUORVEL_UNTRACED inline bool same_bits(const std::vector<sample>& a, const std::vector<sample>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(sample)) == 0);
}

inline bool finite(sample v) { return std::isfinite(v.real()) && std::isfinite(v.imag()); }

QUORVEL_UNTRACED inline bool all_finite(const std::vector<sample>& a) {
    for (const sample& v : a) {
        if (!finite(v)) return false;
    }
    return true;
}

// Euclidean norm of a sequence, or of the difference of two, in double so that
// the checks themselves add no single-precision error.
QUORVEL_UNTRACED inline double norm(const std::vector<sample>& a) {
    double sum = 0.0;
    for (const sample& v : a) sum += std::norm(std::complex<double>(v));
    return std::sqrt(sum);
}

QUORVEL_UNTRACED inline double distance(const std::vector<sample>& a,
                                        const std::vector<sample>& b) {
    double sum = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        sum += std::norm(std::complex<double>(a[i]) - std::complex<double>(b[i]));
    }
    return std::sqrt(sum);
}

inline bool is_power_of_two(std::size_t n) { return n != 0 && (n & (n - 1)) == 0; }

}  // namespace quorvel::fuzz

/*
 * Feeds the rows of a strided array through the layer cascade one at a time, reusing one pair of
 * padded working buffers. Each row is gathered into the real buffer, transformed in place, and its
 * first cols samples are packed into the output.
 */
#include "engine/driver.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "engine/aligned.hpp"
#include "engine/limits.hpp"
#include "engine/reference/layers.hpp"

namespace quorvel {

strided_rows::strided_rows(const void* base, std::int64_t rows, std::int64_t cols,
                           std::ptrdiff_t row_stride, std::ptrdiff_t col_stride, bool c_contiguous)
    : base_(static_cast<const unsigned char*>(base)),
      rows_(rows),
      cols_(cols),
      row_stride_(row_stride),
      col_stride_(col_stride),
      dense_(c_contiguous && reinterpret_cast<std::uintptr_t>(base) % alignof(float) == 0) {}

void strided_rows::read(std::size_t r, float* out) const {
    const auto cols = static_cast<std::size_t>(cols_);
    if (dense_) {
        std::memcpy(out, base_ + r * cols * sizeof(float), cols * sizeof(float));
        return;
    }
    // Strides are signed byte counts, so a reversed view with column stride -4 reads backwards
    // from its base. Copying bytewise also allows addresses not aligned for float.
    const unsigned char* row = base_ + static_cast<std::ptrdiff_t>(r) * row_stride_;
    for (std::size_t c = 0; c < cols; ++c) {
        std::memcpy(out + c, row + static_cast<std::ptrdiff_t>(c) * col_stride_, sizeof(float));
    }
}

void fingerprint_rows(const cascade& layers, int depth, const strided_rows& in, float* out,
                      const interruption_check& interrupted) {
    if (in.rows() < 1) return;
    const std::size_t padded = layers.padded_length();
    // The cascade prepares nothing above this limit, and its run would return without transforming
    // the row.
    if (padded > limits::max_buffer_samples) throw std::length_error(limits::vector_too_large);
    require_filters(layers.filters(), depth, in.cols());

    const auto cols = static_cast<std::size_t>(in.cols());
    aligned_floats re(padded);
    aligned_floats im(padded);
    for (std::size_t r = 0; r < static_cast<std::size_t>(in.rows()); ++r) {
        in.read(r, re.data());
        // The previous row's layers overwrote both buffers, so the padding and imaginary part are
        // cleared again.
        std::fill(re.begin() + static_cast<std::ptrdiff_t>(cols), re.end(), 0.0f);
        std::fill(im.begin(), im.end(), 0.0f);
        if (depth >= 1) layers.run(re.data(), im.data(), interrupted);
        std::memcpy(out + r * cols, re.data(), cols * sizeof(float));
        interrupted();
    }
}

}  // namespace quorvel

// The fingerprint driver's work on the rows of a call, free of any caller's
// types: the bindings (bindings/fingerprint.cpp) hand it the rows as raw
// memory and the result as a buffer of floats.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/cascade.hpp"

namespace quorvel {

// A batch of rows of float32 samples as the caller holds them: sample c of row
// r at byte offset r * row_stride + c * col_stride from `base`.  Rows that are
// C-contiguous and float-aligned are copied in place; any other layout
// (transposed, strided, reversed, broadcast or at an odd byte offset) is read
// element by element as raw bytes, so NaN payloads and -0.0 survive, no
// misaligned float is loaded and nothing outside the rows' elements is
// touched.
class strided_rows {
public:
    strided_rows(const void* base, std::int64_t rows, std::int64_t cols, std::ptrdiff_t row_stride,
                 std::ptrdiff_t col_stride, bool c_contiguous);

    std::int64_t rows() const { return rows_; }
    std::int64_t cols() const { return cols_; }

    // Writes the cols() samples of row r to out.
    void read(std::size_t r, float* out) const;

private:
    const unsigned char* base_;
    std::int64_t rows_;
    std::int64_t cols_;
    std::ptrdiff_t row_stride_;
    std::ptrdiff_t col_stride_;
    bool dense_;
};

// The row loop of a fingerprint call, run after the cascade has been prepared
// for these rows, the result allocated and write_back done.  For a batch of
// no rows it does nothing.  Otherwise it refuses a working buffer beyond the
// container limits (std::length_error) and layers without a response
// (require_filters), then runs each row through `depth` layers in a zeroed
// buffer of the padded length and writes its first cols() values to
// out + r * cols().  `interrupted` is called after every row and between
// layers, and may throw to abandon the call.
void fingerprint_rows(const cascade& layers, int depth, const strided_rows& in, float* out,
                      const interruption_check& interrupted);

}  // namespace quorvel

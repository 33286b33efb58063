#include "engine/fingerprint.hpp"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "engine/aligned.hpp"
#include "engine/cascade.hpp"
#include "engine/limits.hpp"

namespace py = pybind11;

namespace quorvel {

namespace {

// Reads row r of the input into the first n floats of a buffer.  A C-contiguous,
// aligned view is read in place; any other view (transposed, strided, reversed,
// broadcast or at an odd byte offset) is read element by element through its
// strides as raw bytes, so NaN payloads and -0.0 survive, no misaligned float
// is loaded and nothing outside the array's elements is touched.
class row_reader {
public:
    row_reader(const py::array& x, const py::buffer_info& view, py::ssize_t cols)
        : base_(static_cast<const unsigned char*>(view.ptr)),
          cols_(static_cast<std::size_t>(cols)),
          row_stride_(view.ndim == 2 ? view.strides[0] : 0),
          col_stride_(view.strides[static_cast<std::size_t>(view.ndim - 1)]),
          dense_((x.flags() & py::array::c_style) != 0 &&
                 reinterpret_cast<std::uintptr_t>(view.ptr) % alignof(float) == 0) {}

    void read(std::size_t r, float* out) const {
        if (dense_) {
            std::memcpy(out, base_ + r * cols_ * sizeof(float), cols_ * sizeof(float));
            return;
        }
        const unsigned char* row = base_ + static_cast<py::ssize_t>(r) * row_stride_;
        for (std::size_t n = 0; n < cols_; ++n) {
            std::memcpy(out + n, row + static_cast<py::ssize_t>(n) * col_stride_, sizeof(float));
        }
    }

private:
    const unsigned char* base_;
    std::size_t cols_;
    py::ssize_t row_stride_;
    py::ssize_t col_stride_;
    bool dense_;
};

// Lets Ctrl-C end a long call: a pending signal handler that raises (as
// KeyboardInterrupt does) abandons the call with that exception.
void check_signals(void*) {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

}  // namespace

float_array fingerprint(float_array x, WSTConfigWrapper& cfg) {
    const py::buffer_info in = x.request();
    if (in.ndim != 1 && in.ndim != 2) throw std::runtime_error("Input signal must be 1D or 2D");

    const py::ssize_t rows = in.ndim == 2 ? in.shape[0] : 1;
    const py::ssize_t cols = in.ndim == 2 ? in.shape[1] : in.shape[0];

    // Prepared before the result exists, so a refused filter bank leaves cfg
    // untouched.
    const cascade layers(cfg, rows, cols);

    float_array result(rows * cols);
    {
        // The new array's own data pointer: a buffer request would build
        // shape and stride vectors that nothing reads.
        float* out = result.mutable_data();
        const int depth = cfg.depth;
        const std::size_t padded = layers.padded_length();

        write_back(cfg);

        if (rows > 0) {
            if (padded > limits::max_buffer_samples)
                throw std::length_error(limits::vector_too_large);
            require_filters(layers.filters(), depth, cols);

            const row_reader reader(x, in, cols);
            const interruption_check interrupted{check_signals, nullptr};
            const auto n_cols = static_cast<std::size_t>(cols);
            aligned_floats re(padded);
            aligned_floats im(padded);
            for (std::size_t r = 0; r < static_cast<std::size_t>(rows); ++r) {
                reader.read(r, re.data());
                std::fill(re.begin() + static_cast<std::ptrdiff_t>(n_cols), re.end(), 0.0f);
                std::fill(im.begin(), im.end(), 0.0f);
                if (depth >= 1) layers.run(re.data(), im.data(), interrupted);
                std::memcpy(out + r * n_cols, re.data(), n_cols * sizeof(float));
                interrupted();
            }
        }
    }

    if (in.ndim == 2) result.resize({rows, cols});
    return result;
}

py::list scattering_paths(float_array x, WSTConfigWrapper& cfg) {
    py::list paths;
    paths.append(fingerprint(x, cfg));
    return paths;
}

}  // namespace quorvel

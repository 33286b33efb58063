#include "engine/fingerprint.hpp"

#include <complex>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "engine/cascade.hpp"
#include "engine/limits.hpp"

namespace py = pybind11;

namespace quorvel {

namespace {

// Smallest power of two that holds n samples; 1 for n <= 1.
std::size_t padded_length(py::ssize_t n) {
    std::size_t p = 1;
    while (static_cast<py::ssize_t>(p) < n) p <<= 1;
    return p;
}

// True when sample n of row r sits at element r*N + n of a properly aligned
// block, which is what the row loop reads.
bool is_dense(const py::array& x, const py::buffer_info& view) {
    const auto address = reinterpret_cast<std::uintptr_t>(view.ptr);
    return (x.flags() & py::array::c_style) != 0 && address % alignof(float) == 0;
}

// Copies a strided or misaligned float32 view into one dense row-major block.
// Each element is moved as raw bytes so NaN payloads and -0.0 survive, and no
// misaligned float is ever loaded.
std::vector<float> dense_copy(const py::buffer_info& view, py::ssize_t rows, py::ssize_t cols) {
    const auto* base = static_cast<const unsigned char*>(view.ptr);
    const py::ssize_t row_stride = view.ndim == 2 ? view.strides[0] : 0;
    const py::ssize_t col_stride = view.strides[static_cast<std::size_t>(view.ndim - 1)];
    std::vector<float> out(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
    float* dst = out.data();
    for (py::ssize_t r = 0; r < rows; ++r) {
        for (py::ssize_t n = 0; n < cols; ++n) {
            std::memcpy(dst++, base + r * row_stride + n * col_stride, sizeof(float));
        }
    }
    return out;
}

}  // namespace

float_array fingerprint(float_array x, WSTConfigWrapper& cfg) {
    const py::buffer_info in = x.request();
    if (in.ndim != 1 && in.ndim != 2) throw std::runtime_error("Input signal must be 1D or 2D");

    const py::ssize_t rows = in.ndim == 2 ? in.shape[0] : 1;
    const py::ssize_t cols = in.ndim == 2 ? in.shape[1] : in.shape[0];

    // Built before the result exists, so a refused bank leaves cfg untouched.
    const filter_bank bank = prepare_cascade(cfg, cols);

    float_array result(rows * cols);
    {
        const py::buffer_info out_view = result.request(true);
        auto* out = static_cast<float*>(out_view.ptr);
        const int depth = cfg.depth;
        const std::size_t padded = padded_length(cols);

        write_back(cfg);

        if (rows > 0) {
            if (padded > limits::max_buffer_samples) throw std::length_error(limits::vector_too_large);
            require_filters(bank, depth, cols);

            // Non-dense views (transposed, strided, reversed, broadcast or at an
            // odd byte offset) are read once into a dense copy; dense input is
            // read in place.
            std::vector<float> dense;
            const float* samples = static_cast<const float*>(in.ptr);
            if (!is_dense(x, in)) {
                dense = dense_copy(in, rows, cols);
                samples = dense.data();
            }

            const auto n_cols = static_cast<std::size_t>(cols);
            for (std::size_t r = 0; r < static_cast<std::size_t>(rows); ++r) {
                std::vector<sample> buffer(padded);
                const float* row_in = samples + r * n_cols;
                for (std::size_t n = 0; n < n_cols; ++n) buffer[n] = sample(row_in[n], 0.0f);
                if (depth >= 1) apply_layers(buffer, bank, depth, cols);
                float* row_out = out + r * n_cols;
                for (std::size_t n = 0; n < n_cols; ++n) row_out[n] = buffer[n].real();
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

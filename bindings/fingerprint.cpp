#include "bindings/fingerprint.hpp"

#include <stdexcept>

#include "engine/cascade.hpp"
#include "engine/driver.hpp"

namespace py = pybind11;

namespace quorvel {

namespace {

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
        write_back(cfg);
        const strided_rows source(in.ptr, rows, cols, in.ndim == 2 ? in.strides[0] : 0,
                                  in.strides[static_cast<std::size_t>(in.ndim - 1)],
                                  (x.flags() & py::array::c_style) != 0);
        fingerprint_rows(layers, cfg.depth, source, out,
                         interruption_check{check_signals, nullptr});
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

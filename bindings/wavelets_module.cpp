// The _quorvel_wavelets extension module: the complex band outputs of the
// engine's filter bank (engine/band_outputs.hpp), beside _quorvel_core and
// built on the same engine library.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <stdexcept>
#include <string>

#include "engine/band_outputs.hpp"
#include "engine/driver.hpp"

namespace py = pybind11;

namespace {

using float_array = py::array_t<float, py::array::forcecast>;
using complex_array = py::array_t<std::complex<float>>;

// Lets Ctrl-C end a long call: a pending signal handler that raises (as
// KeyboardInterrupt does) abandons the call with that exception.
void check_signals(void*) {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

complex_array band_outputs(float_array x, int J, int Q) {
    const py::buffer_info in = x.request();
    if (in.ndim != 1 && in.ndim != 2) {
        throw std::invalid_argument(
            "x must be one signal (1-D) or a batch of signals (2-D, one per row), not " +
            std::to_string(in.ndim) + "-D");
    }
    const py::ssize_t rows = in.ndim == 2 ? in.shape[0] : 1;
    const py::ssize_t cols = in.ndim == 2 ? in.shape[1] : in.shape[0];
    const auto bands = static_cast<py::ssize_t>(quorvel::band_count(cols, J, Q));

    complex_array result =
        in.ndim == 2 ? complex_array({rows, bands, cols}) : complex_array({bands, cols});
    const quorvel::strided_rows source(in.ptr, rows, cols, in.ndim == 2 ? in.strides[0] : 0,
                                       in.strides[static_cast<std::size_t>(in.ndim - 1)],
                                       (x.flags() & py::array::c_style) != 0);
    quorvel::band_outputs(source, J, Q, result.mutable_data(),
                          quorvel::interruption_check{check_signals, nullptr});
    return result;
}

}  // namespace

PYBIND11_MODULE(_quorvel_wavelets, m) {
    m.doc() = "The complex band outputs of the Quorvel engine's filter bank";

    m.def("band_outputs", &band_outputs, py::arg("x"), py::arg("J"), py::arg("Q"),
          "The complex outputs of every band of the bank (J, Q) for one signal (1-D, result\n"
          "(J*Q, n)) or a batch (2-D, result (rows, J*Q, n)): complex64, the values whose\n"
          "moduli one layer of fingerprint with that band returns.");
}

// The _quorvel_core extension module: its docstring, the configuration classes
// and the three functions, registered in that order.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "bindings/config_classes.hpp"
#include "bindings/fingerprint.hpp"

namespace py = pybind11;

namespace {

// This build carries no device code, so there is never a device to offer.
bool cuda_available() { return false; }

}  // namespace

PYBIND11_MODULE(_quorvel_core, m) {
    m.doc() = "Quorvel C++/CUDA Mathematical Primitives \u2014 WST Engine";

    // Classes first: a function bound earlier would render its WSTConfigWrapper&
    // parameter as the bare C++ type name instead of _quorvel_core.WSTConfig.
    quorvel::register_config_classes(m);

    m.def("fingerprint", &quorvel::fingerprint, "Compute WST/JTFS fingerprint");
    m.def("scattering_paths", &quorvel::scattering_paths,
          "Return scattering paths as a list of arrays");
    m.def("cuda_available", &cuda_available, "Return True if a CUDA device is accessible");
}

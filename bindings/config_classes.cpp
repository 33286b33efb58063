#include "bindings/config_classes.hpp"

#include "bindings/config.hpp"

namespace py = pybind11;

namespace quorvel {

void register_config_classes(py::module_& m) {
    // The exact C++ field types (int, bool, float) are what give the Python side
    // its conversions: integers refuse floats and out-of-range values, jtfs takes
    // any truth value, l1_norm_psi rounds to single precision.
    py::class_<WSTConfigWrapper>(m, "WSTConfig")
        .def(py::init<int, int, int, bool>(), py::arg("J"), py::arg("Q"), py::arg("depth"),
             py::arg("jtfs") = false)
        .def_readwrite("J", &WSTConfigWrapper::J)
        .def_readwrite("Q", &WSTConfigWrapper::Q)
        .def_readwrite("depth", &WSTConfigWrapper::depth)
        .def_readwrite("jtfs", &WSTConfigWrapper::jtfs)
        .def_readwrite("l1_norm_psi", &WSTConfigWrapper::l1_norm_psi);

    py::class_<JTFSConfigWrapper>(m, "JTFSConfig")
        .def(py::init<int, int>(), py::arg("J_fr"), py::arg("Q_fr"))
        .def_readwrite("J_fr", &JTFSConfigWrapper::J_fr)
        .def_readwrite("Q_fr", &JTFSConfigWrapper::Q_fr);
}

}  // namespace quorvel

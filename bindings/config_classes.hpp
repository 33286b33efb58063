// Registration of the configuration records as Python classes.
#pragma once

#include <pybind11/pybind11.h>

namespace quorvel {

// Adds WSTConfig and then JTFSConfig to the module.  Must run before any
// function taking a WSTConfigWrapper& is bound, so that signatures name the
// Python class rather than the C++ type.
void register_config_classes(pybind11::module_& m);

}  // namespace quorvel

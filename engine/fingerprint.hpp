// The engine's entry points behind the Python functions of the same names.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "bindings/config.hpp"

namespace quorvel {

using float_array = pybind11::array_t<float, pybind11::array::forcecast>;

// Fingerprints one signal (1-D) or a batch of rows (2-D) into a new float32
// array of the same shape.  Writes 0.98 into cfg.l1_norm_psi once the input
// has been accepted.
float_array fingerprint(float_array x, WSTConfigWrapper& cfg);

// The same result wrapped in a one-element list.
pybind11::list scattering_paths(float_array x, WSTConfigWrapper& cfg);

}  // namespace quorvel

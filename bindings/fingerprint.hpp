// The Python functions fingerprint and scattering_paths: argument and result
// arrays on the Python side of the engine's driver (engine/driver.hpp).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "engine/config.hpp"

namespace quorvel {

using float_array = pybind11::array_t<float, pybind11::array::forcecast>;

// Fingerprints one signal (1-D) or a batch of rows (2-D) into a new float32
// array of the same shape.  Writes 0.98 into cfg.l1_norm_psi once the rank and
// the filter bank have been accepted and the result allocated, before the
// rows are looked at: a call then refused for its working buffer or for
// layers without a response (and one interrupted) has written it too.
float_array fingerprint(float_array x, WSTConfigWrapper& cfg);

// The same result wrapped in a one-element list.
pybind11::list scattering_paths(float_array x, WSTConfigWrapper& cfg);

}  // namespace quorvel

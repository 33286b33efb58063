// The configuration record the engine reads: a plain value of the engine's own,
// which the Python class WSTConfig wraps (bindings/config_classes.cpp).
//
// It has no invariants: every value the field types can hold is stored as
// given, and the engine copes with it or refuses the call.
#pragma once

namespace quorvel {

// The engine reads J, Q and depth and writes l1_norm_psi; jtfs is carried for
// callers only.
struct WSTConfigWrapper {
    int J = 0;
    int Q = 0;
    int depth = 0;
    bool jtfs = false;
    float l1_norm_psi = 0.0f;
};

}  // namespace quorvel

// Configuration records shared by the Python bindings and the engine.
//
// They are plain values with no invariants: every value the field types can
// hold is stored as given, and the engine copes with it or refuses the call.
#pragma once

namespace quorvel {

// The record behind the Python class WSTConfig.  The engine reads J, Q and
// depth and writes l1_norm_psi; jtfs is carried for callers only.
struct WSTConfigWrapper {
    int J = 0;
    int Q = 0;
    int depth = 0;
    bool jtfs = false;
    float l1_norm_psi = 0.0f;
};

// The record behind the Python class JTFSConfig: the frequency-axis settings of
// the joint time-frequency variant, carried but read by no computation.
struct JTFSConfigWrapper {
    int J_fr = 0;
    int Q_fr = 0;
};

}  // namespace quorvel

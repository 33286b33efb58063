// The configuration records behind the Python classes: WSTConfigWrapper, which
// the engine reads (engine/config.hpp), and the record that only Python uses.
#pragma once

#include "engine/config.hpp"

namespace quorvel {

// The record behind the Python class JTFSConfig: the frequency-axis settings of
// the joint time-frequency variant, carried but read by no computation.
struct JTFSConfigWrapper {
    int J_fr = 0;
    int Q_fr = 0;
};

}  // namespace quorvel

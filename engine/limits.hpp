// Container limits of the engine.
//
// The engine was first built for a 32-bit target whose containers refuse these
// sizes.  The same limits hold on every platform, with the same exceptions and
// messages, so that a 64-bit build refuses exactly the calls a 32-bit one does.
#pragma once

#include <cstddef>

namespace quorvel::limits {

// Largest element count of a vector of 8-byte complex samples (the per-row
// working buffer).  Since the buffer length is a power of two, 2^27 is the
// largest usable one.
inline constexpr std::size_t max_buffer_samples = 268435455;

inline constexpr const char* vector_too_large = "cannot create std::vector larger than max_size()";

}  // namespace quorvel::limits

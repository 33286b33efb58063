// Container limits of the engine.
//
// The engine was first built for a 32-bit target whose containers refuse these
// sizes.  The same limits hold on every platform, with the same exceptions and
// messages, so that a 64-bit build refuses exactly the calls a 32-bit one does.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvel::limits {

// Largest element count of a vector of 8-byte complex samples (the per-row
// working buffer).  Since the buffer length is a power of two, 2^27 is the
// largest usable one.
inline constexpr std::size_t max_buffer_samples = 268435455;

// Largest element count of a vector of floats (one filter response).
inline constexpr std::int64_t max_response_samples = 536870911;

// Largest number of responses a bank can hold (a vector of 12-byte vectors).
inline constexpr std::int64_t max_filters = 178956970;

// What each response costs beside its gains on the 32-bit target, where every
// response is a vector of its own: three 4-byte pointers.
inline constexpr std::int64_t response_overhead_bytes = 12;

// The 32-bit address space cannot hold a bank larger than this; a 64-bit host
// would rather let the kernel kill the interpreter than fail the allocation,
// so the bank is refused up front with std::bad_alloc instead.
inline constexpr std::int64_t max_bank_bytes = std::int64_t{1} << 31;

inline constexpr const char* vector_too_large = "cannot create std::vector larger than max_size()";
inline constexpr const char* too_many_filters = "vector::_M_fill_insert";

}  // namespace quorvel::limits

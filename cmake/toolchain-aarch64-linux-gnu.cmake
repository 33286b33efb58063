# 64-bit ARM Linux (aarch64) with Debian's g++-aarch64-linux-gnu; tests run
# under qemu-aarch64-static.  Used by scripts/cross-test.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QUORVEL_CROSS_TRIPLE aarch64-linux-gnu)
set(QUORVEL_CROSS_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

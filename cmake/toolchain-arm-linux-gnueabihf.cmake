# 32-bit hard-float ARM Linux (armhf: ARMv7 with VFPv3-D16, as Debian builds
# it) with Debian's g++-arm-linux-gnueabihf; tests run under qemu-arm-static.
# size_t is 32 bits here, so the engine's container limits are this
# platform's own.  Used by scripts/cross-test.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(QUORVEL_CROSS_TRIPLE arm-linux-gnueabihf)
set(QUORVEL_CROSS_QEMU qemu-arm-static)
# GCC notes on every std::vector iterator passed by value that its ARM
# parameter passing changed in GCC 7.1, which matters only when linking with
# objects built by an older GCC; everything here is built by one compiler.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

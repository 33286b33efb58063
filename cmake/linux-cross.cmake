# Shared part of the cross toolchain files: Debian's cross compiler for the
# GNU triple QUORVEL_CROSS_TRIPLE, libraries and headers looked up only in that
# target's tree (/usr/<triple>), and test programs run under qemu's user-mode
# emulator QUORVEL_CROSS_QEMU.  The emulator is named explicitly, with the
# target's loader and libraries given by -L, because a container does not
# always have binfmt_misc to launch foreign executables by itself.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${QUORVEL_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QUORVEL_CROSS_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${QUORVEL_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(QUORVEL_CROSS_QEMU_PATH ${QUORVEL_CROSS_QEMU})
if(NOT QUORVEL_CROSS_QEMU_PATH)
  message(FATAL_ERROR "${QUORVEL_CROSS_QEMU} not found: install Debian's qemu-user-static")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORVEL_CROSS_QEMU_PATH} -L /usr/${QUORVEL_CROSS_TRIPLE})

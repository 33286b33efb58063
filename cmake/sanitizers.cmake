# Checked builds.
#
# QUORVEL_SANITIZE compiles and links every target with AddressSanitizer and
# UndefinedBehaviorSanitizer.  Every finding aborts the process instead of being
# reported and passed over, so a test run that meets one fails.
#
# QUORVEL_BUILD_FUZZERS adds libFuzzer's coverage instrumentation on top (clang
# only), implies the sanitizers and builds the fuzz targets in fuzz/.
option(QUORVEL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(QUORVEL_BUILD_FUZZERS "Build the libFuzzer targets of the numeric core (needs clang)" OFF)

if(QUORVEL_SANITIZE OR QUORVEL_BUILD_FUZZERS)
  # float-cast-overflow is undefined behaviour that GCC's "undefined" group
  # leaves out.  _GLIBCXX_ASSERTIONS bounds-checks std::vector indexing, which
  # ASan misses inside a vector's spare capacity.  Frame pointers and -g make
  # the reports readable.
  set(QUORVEL_SANITIZER_FLAGS
      -fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all)
  add_compile_options(${QUORVEL_SANITIZER_FLAGS} -fno-omit-frame-pointer -g -D_GLIBCXX_ASSERTIONS)
  add_link_options(${QUORVEL_SANITIZER_FLAGS})
endif()

if(QUORVEL_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "The fuzz targets need clang's libFuzzer: configure with "
                        "-DCMAKE_CXX_COMPILER=clang++ (scripts/fuzz does)")
  endif()
  # Coverage feedback from the engine's code, not only from the targets.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# VALIDATOR_FUZZ=ON: a build directory for the libFuzzer targets of fuzz/.
# Every library is compiled with libFuzzer's coverage instrumentation and
# AddressSanitizer + UndefinedBehaviorSanitizer, so the targets link the real
# area libraries. Needs clang (fuzz/run configures it with clang-14); build the
# target `fuzzers` only, not everything.
option(VALIDATOR_FUZZ "Build the libFuzzer targets of fuzz/ (clang only)" OFF)
if(VALIDATOR_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VALIDATOR_FUZZ needs clang as the C and C++ compiler")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_subdirectory(${PROJECT_SOURCE_DIR}/fuzz ${PROJECT_BINARY_DIR}/fuzz)
endif()

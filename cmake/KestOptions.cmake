# Build options shared by every target.

option(KEST_BUILD_TESTS "Build the test suite" ON)
option(KEST_BUILD_BENCHMARKS "Build the benchmarks (needs Google Benchmark)" ON)
option(KEST_BUILD_FUZZERS "Build the libFuzzer targets (needs clang)" OFF)
option(KEST_FAULT_INJECTION "Compile in allocation-failure injection (test builds only)" ON)
option(KEST_WERROR "Treat warnings as errors" OFF)
set(KEST_SANITIZE "" CACHE STRING "Sanitizers to build with: empty, 'address', 'thread'")

# Every program is position-independent and hardened: stack protector,
# checked string and memory functions in optimised builds, read-only
# relocations bound at start.  Sanitizer builds go without the checked
# functions, which would hide the calls the sanitizers watch.
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)
add_compile_options(-fstack-protector-strong)
if(KEST_SANITIZE STREQUAL "" AND NOT KEST_BUILD_FUZZERS)
  add_compile_options($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE>
                      $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>)
endif()
add_link_options(-Wl,-z,relro -Wl,-z,now -Wl,--enable-new-dtags)

# Source file names in check reports are relative to the top of the tree.
add_compile_options(-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)

set(KEST_WARNING_FLAGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
if(KEST_WERROR)
  list(APPEND KEST_WARNING_FLAGS -Werror)
endif()

if(KEST_SANITIZE STREQUAL "address")
  # AddressSanitizer with LeakSanitizer and UndefinedBehaviorSanitizer.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(KEST_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT KEST_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KEST_SANITIZE must be empty, 'address' or 'thread'")
endif()

if(KEST_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KEST_BUILD_FUZZERS needs clang (CXX=clang++)")
  endif()
  # Every object gets coverage instrumentation; the fuzz targets add the driver.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Applies the project's warnings and common settings to a target.
function(kest_target_defaults target)
  target_compile_options(${target} PRIVATE ${KEST_WARNING_FLAGS})
  set_target_properties(${target} PROPERTIES
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# The library's and the daemon's code reports failures through results,
# never exceptions, and needs no run-time type information.
function(kest_no_exceptions target)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
endfunction()

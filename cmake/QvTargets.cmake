# Shared target settings: every own target gets the same warnings and
# floating-point rules (several results must be exact to the last bit, so
# no contraction into fused multiply-adds and never -ffast-math).

set(QV_WARNINGS -Wall -Wextra -Wpedantic -Werror)
# GCC 12 reports false -Wrestrict hits inside std::string at -O3; keep them
# visible but not fatal. Clang (the fuzz build) has no such warning.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND QV_WARNINGS -Wno-error=restrict)
endif()
set(QV_FP_FLAGS -ffp-contract=off)

if(QV_SANITIZE)
  # GCC 12's -Wmaybe-uninitialized misfires under AddressSanitizer's
  # instrumentation (std::regex inside cpp-httplib, among others); the
  # normal build keeps it fatal.
  list(APPEND QV_WARNINGS -Wno-error=maybe-uninitialized)
  set(QV_SAN_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_compile_options(${QV_SAN_FLAGS})
  add_link_options(${QV_SAN_FLAGS})
endif()

# Fuzz builds (Clang only): every library instrumented for libFuzzer with
# AddressSanitizer and UndefinedBehaviorSanitizer; the fuzz targets under
# tests/fuzz link the fuzzer's own main.
option(QV_FUZZ "Build the fuzz targets (Clang with libFuzzer)" OFF)
if(QV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QV_FUZZ needs Clang (CXX=clang++)")
  endif()
  if(QV_SANITIZE)
    message(FATAL_ERROR "QV_FUZZ brings its own sanitizers; leave QV_SANITIZE off")
  endif()
  set(QV_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                    -fno-sanitize-recover=all)
  add_compile_options(${QV_FUZZ_FLAGS})
  add_compile_definitions(QV_FUZZ_BUILD)
  add_link_options(-fsanitize=address,undefined)
endif()

# ThreadSanitizer for the concurrency tests of the headless libraries; it
# cannot be combined with AddressSanitizer.
option(QV_TSAN "Build with ThreadSanitizer" OFF)
if(QV_TSAN)
  if(QV_SANITIZE)
    message(FATAL_ERROR "QV_TSAN and QV_SANITIZE cannot be combined; use two build folders")
  endif()
  set(QV_TSAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  # Asio's handler fences warn under TSan; its queues also synchronise
  # through a mutex, which TSan does see.
  add_compile_options(${QV_TSAN_FLAGS} -Wno-tsan)
  add_link_options(${QV_TSAN_FLAGS})
endif()

# Every header must compile on its own (its includes complete, nothing
# unused at file scope): one generated translation unit per header, built
# as part of the default target when QV_CHECK_HEADERS is on.
option(QV_CHECK_HEADERS "Compile every library header on its own" ON)
if(QV_CHECK_HEADERS AND NOT TARGET qv_headers)
  add_custom_target(qv_headers ALL)
endif()

function(qv_target_defaults target)
  target_compile_options(${target} PRIVATE ${QV_WARNINGS} ${QV_FP_FLAGS})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
endfunction()

# qv_library(<name> DEPS <targets...> [EXCLUDE <regex>]): one static library
# per top-level folder, built from every *.cc beside its CMakeLists and one
# subfolder level down (tests, and paths matching EXCLUDE, left out).
function(qv_library name)
  cmake_parse_arguments(ARG "" "EXCLUDE" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/*/*.cc)
  list(FILTER srcs EXCLUDE REGEX "/tests/")
  if(ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  if(NOT srcs)
    # A folder whose code has not landed yet: nothing to compile.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  qv_target_defaults(${name})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  if(QV_CHECK_HEADERS)
    qv_header_checks(${name} "${ARG_EXCLUDE}")
  endif()
endfunction()

# qv_header_checks(<library> <exclude-regex>): the header check of one
# library, linked against it so it sees the same include paths and flags.
function(qv_header_checks name exclude)
  file(GLOB hdrs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h ${CMAKE_CURRENT_SOURCE_DIR}/*/*.h)
  list(FILTER hdrs EXCLUDE REGEX "/tests/")
  if(exclude)
    list(FILTER hdrs EXCLUDE REGEX "${exclude}")
  endif()
  if(NOT hdrs)
    return()
  endif()
  set(units)
  foreach(hdr ${hdrs})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${hdr})
    string(MAKE_C_IDENTIFIER "${rel}" stem)
    set(unit ${CMAKE_CURRENT_BINARY_DIR}/header_checks/${stem}.cc)
    file(CONFIGURE OUTPUT ${unit} CONTENT "#include \"${rel}\"\n")
    list(APPEND units ${unit})
  endforeach()
  add_library(${name}_headers OBJECT ${units})
  qv_target_defaults(${name}_headers)
  target_link_libraries(${name}_headers PRIVATE ${name})
  add_dependencies(qv_headers ${name}_headers)
endfunction()

# Compile flags for the test binaries' own sources only, after the build
# type's (so "-O1 -g1" there wins over -O2 -g): the test command builds the
# tests this way because their large assertion-heavy functions cost far more
# to optimise, and under the sanitizers to instrument, than the libraries
# they test, which keep the build type's flags.
set(QV_TEST_FLAGS "" CACHE STRING "Extra compile flags for the test sources (e.g. -O1 -g1)")

# qv_tests(<name> LABEL <label> DEPS <targets...>): one GoogleTest binary
# from every *_test.cc under tests/, registered with CTest test by test.
function(qv_tests name)
  cmake_parse_arguments(ARG "" "LABEL" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cc)
  if(NOT srcs)
    return()
  endif()
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  add_executable(${name} ${srcs})
  qv_target_defaults(${name})
  separate_arguments(test_flags UNIX_COMMAND "${QV_TEST_FLAGS}")
  target_compile_options(${name} PRIVATE ${test_flags})
  target_compile_definitions(${name} PRIVATE QV_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${ARG_LABEL}
    DISCOVERY_TIMEOUT 60)
endfunction()

# Build cost of the costly test programs (kestrova_area_tests(... UNITY)): each of their files parsed the same large
# project headers (the delegate, the session fixtures) and external ones (the C++ library, nlohmann::json, Asio's
# coroutine machinery, GoogleTest), and compiled the same inline code again, under the sanitizers at -O0. Such a
# program is built from unity units of a few test files each, which compile what the files share once per unit.
#
# A precompiled header of the external headers (cmake/precompiled/) can be reused by those programs
# (-DKESTROVA_PRECOMPILED_HEADERS=ON), but it is off: with debug information it is some 230 MB, and loading it cost a
# unit about as much CPU time as it saved in parsing (a small unit took three times as long). Only external headers
# go in: an edit of one of ours would rebuild everything.
#
# In a unity unit two files cannot both define a name at file scope (anonymous namespaces and statics included):
# name such helpers after the file's subject, share one in the folder's support header, or mark the file with
# set_source_files_properties(<file> PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON) in its folder's CMakeLists.txt.

# With GCC only: it falls back to the plain header when a precompiled one does not fit a unit's flags
# (-Winvalid-pch says so), where clang refuses to compile.
option(KESTROVA_PRECOMPILED_HEADERS "Reuse a precompiled header in the unity-built test programs (GCC)" OFF)
option(KESTROVA_UNITY_TESTS "Build the test programs that ask for it from unity units" ON)
set(KESTROVA_UNITY_TEST_BATCH_SIZE 4 CACHE STRING "Test files per unity unit")

# The compiler cache needs these to cache units that use a precompiled header (see ccache's manual): it cannot see
# which macros such a unit's own code tests, and the header's binary form is always newer than its sources.
if(KESTROVA_PRECOMPILED_HEADERS AND CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CMAKE_COMMAND}" -E env
    "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime" ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

# GCC uses a precompiled header only in units that define the macros its headers test as it was built with:
# _REENTRANT (-pthread, which the desktop libraries' pkg-config flags pass on) and _OPENMP (the -fopenmp of text
# recognition's OpenMP). Every unit that reuses it gets both, which changes nothing for code without OpenMP pragmas.
set(KESTROVA_PCH_UNIFORM_FLAGS -pthread -fopenmp)

# kestrova_pch_tests: an object library that only compiles the precompiled header, with the test programs' flags,
# built when a program reuses it. It has a C unit too: a program with C sources reuses the (empty) C side.
if(KESTROVA_PRECOMPILED_HEADERS AND KESTROVA_BUILD_TESTS AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  find_package(GTest REQUIRED)
  set(stub "${CMAKE_CURRENT_BINARY_DIR}/kestrova_pch_tests")
  file(CONFIGURE OUTPUT "${stub}.cpp" CONTENT "// compiles the test programs' precompiled header\n")
  file(CONFIGURE OUTPUT "${stub}.c"
       CONTENT "/* compiles the C side of the test programs' precompiled header */\nextern int kestrova_pch_tests_c;\n")
  add_library(kestrova_pch_tests OBJECT EXCLUDE_FROM_ALL "${stub}.cpp" "${stub}.c")
  target_compile_definitions(kestrova_pch_tests PRIVATE BOOST_ASIO_NO_DEPRECATED)
  target_link_libraries(kestrova_pch_tests PRIVATE Boost::headers nlohmann_json::nlohmann_json Threads::Threads
                                                   GTest::gtest GTest::gmock)
  target_precompile_headers(kestrova_pch_tests PRIVATE "${CMAKE_SOURCE_DIR}/cmake/precompiled/TestsPrecompiled.h")
  kestrova_apply_warnings(kestrova_pch_tests)
  target_compile_options(kestrova_pch_tests PRIVATE ${KESTROVA_PCH_UNIFORM_FLAGS})
endif()

# Called for the test programs built from unity units.
function(kestrova_reuse_test_pch target)
  if(TARGET kestrova_pch_tests)
    target_precompile_headers(${target} REUSE_FROM kestrova_pch_tests)
    target_compile_options(${target} PRIVATE ${KESTROVA_PCH_UNIFORM_FLAGS})
  endif()
endfunction()

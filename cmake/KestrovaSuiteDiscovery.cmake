# Run after a test program is linked: lists its GoogleTest suites and writes a file that CTest includes, adding one
# CTest test per suite (the program run with --gtest_filter=<Suite>.*). A process per suite rather than per test:
# under the sanitizers most of a short test's cost is starting the program.
# Inputs: BINARY (the test program), PREFIX (the test name prefix), LIST_VARIABLE (the variable that receives the
# test names, for the properties file), OUTPUT (the file to write).
execute_process(COMMAND "${BINARY}" --gtest_list_tests
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result TIMEOUT 120)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${BINARY} failed (${result}):\n${errors}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(content "")
set(names "")
foreach(line IN LISTS lines)
  # Suite lines start in the first column and end with a dot (a typed or parameterised suite adds a comment).
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    if(suite MATCHES "^DISABLED_|/DISABLED_")
      continue()
    endif()
    set(name "${PREFIX}/${suite}")
    string(APPEND content "add_test([=[${name}]=] [=[${BINARY}]=] [=[--gtest_filter=${suite}.*]=])\n")
    list(APPEND names "${name}")
  endif()
endforeach()
string(APPEND content "set(${LIST_VARIABLE} [=[${names}]=])\n")
file(WRITE "${OUTPUT}" "${content}")

# Writes the CTest file of the real-firewall cases, taken from the program's
# own --gtest_list_tests, so that every TEST_F in tests/realfw runs without
# being named anywhere else. Run at build time by tests/realfw/CMakeLists.txt:
#   cmake -D PROGRAM=... -D RUNNER=... -D CASE_OPTIONS=... -D OUTPUT=... -P list_cases.cmake
#
# CASE_OPTIONS is the file sentrel_realfw_case() wrote: for each case that
# needs more than the default (one run from the typical host, label realfw,
# 120 s), the starts it runs from and whether it is slow. A case named there
# that the program does not have stops the build, so the two cannot drift
# apart in either direction.

cmake_minimum_required(VERSION 3.21)

execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${status}):\n${listing}")
endif()

include("${CASE_OPTIONS}")

# The listing: "Suite." lines, each followed by "  Case" lines; a
# parameterised case carries a "  # GetParam() = ..." comment.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(cases)
set(suite)
foreach(line IN LISTS lines)
  string(REGEX REPLACE " *#.*$" "" line "${line}")
  if(line MATCHES "^([^ ]+\\.)$")
    set(suite "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  +([^ ]+)$")
    list(APPEND cases "${suite}${CMAKE_MATCH_1}")
  endif()
endforeach()
if(NOT cases)
  message(FATAL_ERROR "${PROGRAM} lists no test case")
endif()

foreach(declared IN LISTS realfw_declared_cases)
  if(NOT declared IN_LIST cases)
    message(FATAL_ERROR "tests/realfw/CMakeLists.txt names the case ${declared}, "
      "which ${PROGRAM} does not have")
  endif()
endforeach()

set(start_options_typical "")
set(start_options_empty "--empty")
set(start_options_disabled "--disabled")
set(start_options_disabled_empty --disabled --empty)

set(script "# Written by list_cases.cmake from ${PROGRAM} --gtest_list_tests.\n")
foreach(case IN LISTS cases)
  set(starts typical)
  if(DEFINED "realfw_starts_${case}")
    set(starts ${realfw_starts_${case}})
  endif()
  foreach(start IN LISTS starts)
    if(NOT DEFINED start_options_${start})
      message(FATAL_ERROR "the case ${case} names an unknown start \"${start}\"")
    endif()
    set(name "realfw.${case}")
    if(NOT start STREQUAL "typical")
      string(APPEND name ".${start}")
    endif()
    set(arguments "\"bash\" \"${RUNNER}\"")
    foreach(option IN LISTS start_options_${start})
      string(APPEND arguments " \"${option}\"")
    endforeach()
    string(APPEND arguments " \"--\" \"${PROGRAM}\" \"--gtest_filter=${case}\"")
    if(realfw_slow_${case})
      set(properties "LABELS \"realfw\\;slow\" TIMEOUT 900")
    else()
      set(properties "LABELS \"realfw\" TIMEOUT 600")
    endif()
    if(case MATCHES "(^|\\.)DISABLED_")
      string(APPEND properties " DISABLED TRUE")
    endif()
    string(APPEND script "add_test(\"${name}\" ${arguments})\n"
      "set_tests_properties(\"${name}\" PROPERTIES ${properties} SKIP_RETURN_CODE 77)\n")
  endforeach()
endforeach()

file(WRITE "${OUTPUT}" "${script}")

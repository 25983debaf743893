# gtest_suites.cmake: run after a test executable is linked. Lists its tests and writes one
# ctest entry per test suite, so a suite's tests share one process start (the sanitizer
# builds take a good part of a second to start) while a failing test still shows by name in
# gtest's output.
#   -DEXE=<executable> -DNAME=<prefix of the entry names> -DOUT=<file to write>
#   -DTIMEOUT=<seconds per suite> -DENV=<NAME=value given to every entry>
include(${CMAKE_CURRENT_LIST_DIR}/test_costs.cmake)
execute_process(COMMAND "${EXE}" --gtest_list_tests
                OUTPUT_VARIABLE listing ERROR_VARIABLE listing_error RESULT_VARIABLE listed
                TIMEOUT 60)
if(NOT listed EQUAL 0)
  message(FATAL_ERROR "cannot list the tests of ${EXE}: ${listed}\n${listing}${listing_error}")
endif()
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(text "")
set(count 0)
foreach(line IN LISTS lines)
  # A suite line stands at the start: "Suite." or "Instance/Suite.", maybe with a comment.
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    yw_test_cost("${NAME}.${suite}" cost)
    if(cost)
      set(cost " COST ${cost}")
    endif()
    string(APPEND text
      "add_test([==[${NAME}.${suite}]==] [==[${EXE}]==] [==[--gtest_filter=${suite}.*]==] --gtest_brief=1)\n"
      "set_tests_properties([==[${NAME}.${suite}]==] PROPERTIES TIMEOUT ${TIMEOUT}${cost} ENVIRONMENT [==[${ENV}]==])\n")
    math(EXPR count "${count} + 1")
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${EXE} lists no tests")
endif()
file(WRITE "${OUT}" "${text}")

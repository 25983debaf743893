# Warnings: every one is an error in our code, none from a third-party header fails a build.
add_compile_options(-Wall -Wextra -Werror)
# g++ 12 warns falsely at -O2 and up: about overlapping copies in `"text" + std::string&&`, and
# about Asio's coroutine frames being freed by their own matching operator delete.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-restrict -Wno-mismatched-new-delete)
endif()
# Third-party headers are system headers (imported targets, /usr/include), so their warnings
# are silent. GCC's flow analysis is the exception: once a library function is inlined into
# one of ours, "may be used uninitialized" is reported at our call, where no system-header
# rule reaches (date.h's `parse` at -O2). It stays a warning and never fails the build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-error=maybe-uninitialized)
endif()

# The test build is -O0, where GCC runs no flow analysis, so the one check that third-party
# code inlined at -O2 still builds is this: a file that inlines date.h's `parse`, compiled
# with the build's own warning options at -O2. Seconds, where building every test at -O2
# would take a quarter of the build again.
function(yw_add_warnings_check)
  if(NOT YW_TESTS)
    return()
  endif()
  get_directory_property(options DIRECTORY ${PROJECT_SOURCE_DIR} COMPILE_OPTIONS)
  list(FILTER options INCLUDE REGEX "^-W")
  add_test(NAME build_library_warnings_O2
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++23 -O2 ${options} -DONLY_C_LOCALE=1 -DHAS_STRING_VIEW=1
            -c ${PROJECT_SOURCE_DIR}/cmake/checks/inlined_library_warnings.cpp -o /dev/null)
  set_tests_properties(build_library_warnings_O2 PROPERTIES TIMEOUT 120)
endfunction()

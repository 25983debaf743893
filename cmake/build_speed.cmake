# Build speed: precompiled headers for the heavy third-party and standard includes, set here
# in one place for the targets that exist, so the areas' own CMakeLists.txt stay as they are.
# Only headers that change with the system's packages go in: a change to one of our own
# headers never rebuilds a whole target through its precompiled header.
# Off by default: measured on this tree with g++ 12, a .gch of these headers is 90 to 330 MB,
# and loading it cost the daemon's files more than parsing their few includes did (see
# docs/performance.md, Build cost). The test targets gain 2.5 to 15 % and take it when on.
option(YW_PCH "Precompile the heavy third-party headers of the test targets" OFF)

# ccache caches the precompiled header's compile and the compiles that use it only with these
# (it cannot see the macros and time stamps inside a .gch). Set for ccache alone, through the
# launcher, so a checkout needs no ccache configuration of its own.
function(yw_ccache_launcher)
  find_program(CCACHE_PROGRAM ccache)
  find_program(YW_ENV env)
  if(NOT CCACHE_PROGRAM)
    return()
  endif()
  set(launcher ${CCACHE_PROGRAM})
  if(YW_PCH AND YW_ENV)
    set(launcher ${YW_ENV} CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
  endif()
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher} PARENT_SCOPE)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher} PARENT_SCOPE)
endfunction()

# lld links the sanitizer build's 700 MB programs in a quarter of GNU ld's time, and the
# release program too; GNU ld stays where lld is missing.
function(yw_fast_linker)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld YW_HAVE_LLD)
  if(YW_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endfunction()

# Thin archives: a static library lists its objects instead of holding a second copy of them,
# 3 GB of the sanitizer build's folder. Only our own builds link these archives.
function(yw_thin_archives)
  foreach(lang C CXX)
    set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>" PARENT_SCOPE)
    set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>" PARENT_SCOPE)
  endforeach()
endfunction()

set(yw_pch_std
  <algorithm> <chrono> <cstdint> <expected> <filesystem> <functional> <map> <memory> <optional>
  <set> <string> <string_view> <unordered_map> <variant> <vector>)
# What most coroutine code of the service includes.
set(yw_pch_asio ${yw_pch_std}
  <fmt/format.h>
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/io_context.hpp>
  <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp>
  <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>
  <boost/asio/experimental/awaitable_operators.hpp>
  <boost/asio/experimental/concurrent_channel.hpp>)

# yw_precompile(target HEADERS...): for a target with enough sources to pay for its .gch.
function(yw_precompile target)
  if(NOT YW_PCH OR NOT TARGET ${target})
    return()
  endif()
  target_precompile_headers(${target} PRIVATE ${ARGN})
endfunction()

function(yw_precompile_all)
  if(YW_TESTS)
    yw_precompile(yw_core_test ${yw_pch_asio} <gtest/gtest.h>)
    yw_precompile(yw_protocol_test ${yw_pch_std} <gtest/gtest.h>)
    yw_precompile(yw_store_test ${yw_pch_std} <gtest/gtest.h>)
    yw_precompile(yw_agent_test ${yw_pch_asio} <gtest/gtest.h>)
  endif()
endfunction()

# Unity builds: each target's sources are compiled in batches, one compiler run per batch, so
# the headers they share (gtest, Asio, the record engine, the protocol's records) are parsed
# and their templates instantiated and compiled once per batch instead of once per file.
# A clean build is what CI pays, and most of a file's time here is its headers; a change to one
# file rebuilds its batch. 16 rather than 8: most of a batch's code is the standard library's
# and Asio's templates, compiled again in every batch (docs/performance.md). A folder configured
# before keeps the size it had. Files that cannot share a batch are marked SKIP_UNITY_BUILD_INCLUSION
# beside their target; a file with options of its own (screen/video.cpp) is left out by CMake.
option(YW_UNITY "Compile each target's sources in batches (unity build)" ON)
set(YW_UNITY_BATCH 16 CACHE STRING "Source files per unity batch")

function(yw_targets_in dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    yw_targets_in(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Called once all targets exist, from the top-level CMakeLists.txt.
function(yw_unity_all)
  if(NOT YW_UNITY)
    return()
  endif()
  # A batch of 16 takes up to about 3.5 GB to compile: with a compile per processor, a machine
  # with many processors and less memory per processor would run out. The pool lets as many
  # batches compile at once as memory holds, about 3 GB each; it never holds back 2 cores.
  cmake_host_system_information(RESULT memory_mib QUERY TOTAL_PHYSICAL_MEMORY)
  math(EXPR compile_jobs "${memory_mib} / 3000")
  if(compile_jobs LESS 2)
    set(compile_jobs 2)
  endif()
  set_property(GLOBAL APPEND PROPERTY JOB_POOLS yw_unity_compile=${compile_jobs})
  yw_targets_in(${PROJECT_SOURCE_DIR} targets)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "EXECUTABLE")
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${YW_UNITY_BATCH}
                                                 JOB_POOL_COMPILE yw_unity_compile)
      # GCC spares a .cpp file's own classes the anonymous-namespace member warning because the
      # main file is not a header; inside a batch every .cpp is an included file and would warn.
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
      endif()
    endif()
  endforeach()
endfunction()

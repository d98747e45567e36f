# Shared build settings for every deliverable of the system.

set(TLV_WARNINGS -Wall -Wextra)
if(TLV_WERROR)
  list(APPEND TLV_WARNINGS -Werror)
endif()

if(TLV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(TLV_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# The sanitizer trees are for running tests: line tables are all a report's
# stack needs, and they make objects several times smaller and links faster.
# -DTLV_FULL_DEBUG_INFO=ON keeps full debug information (for a debugger).
option(TLV_FULL_DEBUG_INFO "full debug information in the sanitizer builds" OFF)
if((TLV_SANITIZE OR TLV_TSAN) AND NOT TLV_FULL_DEBUG_INFO)
  add_compile_options($<$<CONFIG:Debug>:-g1>)
endif()

# lld links the many test programs much faster than the default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld TLV_HAVE_LLD)
if(TLV_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# tlv_target_defaults(<target>): warnings and the platform layer's headers.
# In the shared libraries (the provider, the driver, the platform) source file
# names in log texts (__FILE__) are given from the top of the source tree,
# without the folders of the machine that built them. Tests keep full paths:
# some find their data beside their own source.
function(tlv_target_defaults target)
  target_compile_options(${target} PRIVATE ${TLV_WARNINGS})
  get_target_property(kind ${target} TYPE)
  if(kind STREQUAL "SHARED_LIBRARY")
    target_compile_options(${target} PRIVATE -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
  endif()
endfunction()

# tlv_add_gtest(<name> SOURCES ... LIBS ... [CASES]): one GoogleTest program.
# A program of quick unit cases is one ctest entry, all its cases in one
# process: under the sanitizers starting a program costs more than most of
# its cases. With CASES each case is an entry of its own, in a process of its
# own, so that cases run side by side: for programs whose cases wait on
# timers, sockets and other processes, and for cases that need a fresh
# process. End-to-end programs (e2e in the name) always have CASES.
function(tlv_add_gtest name)
  cmake_parse_arguments(T "CASES" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  tlv_target_defaults(${name})
  target_precompile_headers(${name} REUSE_FROM tlv_test_pch)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main pthread)
  if(T_CASES OR name MATCHES "e2e")
    gtest_discover_tests(${name}
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
      PROPERTIES ENVIRONMENT "TLV_BIN_DIR=${CMAKE_BINARY_DIR}/bin"
      DISCOVERY_TIMEOUT 60)
  else()
    add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "TLV_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
  endif()
endfunction()

# tlv_add_gtest_glob(<prefix> <dir> LIBS ... [CASES <stem>...] [ALL_CASES]):
# one program per *_test.cpp in <dir>, named <prefix>_<file stem>; those
# named in CASES (or all, with ALL_CASES) have an entry per case.
function(tlv_add_gtest_glob prefix dir)
  cmake_parse_arguments(T "ALL_CASES" "" "LIBS;CASES" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(src ${tests})
    get_filename_component(stem ${src} NAME_WE)
    set(cases)
    if(T_ALL_CASES OR stem IN_LIST T_CASES)
      set(cases CASES)
    endif()
    tlv_add_gtest(${prefix}_${stem} SOURCES ${src} LIBS ${T_LIBS} ${cases})
  endforeach()
endfunction()

# One precompiled header of the test framework and the standard headers the
# tests use most, built once and reused by every test program (the test
# programs share one set of compile options; the header is built in an
# executable so that it is compiled as they are).
function(tlv_test_pch)
  file(WRITE ${CMAKE_BINARY_DIR}/tlv_test_pch.cpp "int main() { return 0; }\n")
  add_executable(tlv_test_pch EXCLUDE_FROM_ALL ${CMAKE_BINARY_DIR}/tlv_test_pch.cpp)
  tlv_target_defaults(tlv_test_pch)
  target_link_libraries(tlv_test_pch PRIVATE GTest::gtest pthread)
  target_precompile_headers(tlv_test_pch PRIVATE
    <gtest/gtest.h>
    <algorithm> <atomic> <chrono> <cstdlib> <cstring> <filesystem> <fstream> <functional> <future>
    <map> <memory> <mutex> <set> <sstream> <string> <thread> <vector>)
endfunction()

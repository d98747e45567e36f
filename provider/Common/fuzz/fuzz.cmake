# Included by the provider build. The fuzzers need clang; the normal build
# may use another compiler, so a test configures this folder with clang++ in
# a build tree of its own, builds the fuzzers once, and runs each one for a
# bounded time.
set(TLV_COMMON_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
if(TLV_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_subdirectory(${TLV_COMMON_FUZZ_DIR} common_fuzz)
endif()

include(${TLV_COMMON_FUZZ_DIR}/fuzz_tests.cmake)
tlv_fuzz_tests(common ${TLV_COMMON_FUZZ_DIR} 20 frame_separation frame_length event_conversion event_part)

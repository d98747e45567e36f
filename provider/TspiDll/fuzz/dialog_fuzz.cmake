# Included by the provider build. The fuzzer of the configuration data
# exchange is built in the provider fuzzers' tree (provider/fuzz), where the
# provider and the platform layer are compiled for fuzzing once for all
# targets; a test builds it there and runs it for a bounded time.
set(TLV_DIALOG_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})

get_filename_component(TLV_DIALOG_FUZZ_TREE ${CMAKE_CURRENT_LIST_DIR}/../../fuzz ABSOLUTE)

include(${CMAKE_CURRENT_LIST_DIR}/../../Common/fuzz/fuzz_tests.cmake)
tlv_fuzz_tests(dialog ${TLV_DIALOG_FUZZ_DIR} 30 generic_dialog_data BUILT_IN provider ${TLV_DIALOG_FUZZ_TREE})

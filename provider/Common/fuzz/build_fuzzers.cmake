# cmake -DFUZZ_SRC=... -DFUZZ_BIN=... -DFUZZ_CXX=clang++ -P build_fuzzers.cmake
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${FUZZ_SRC} -B ${FUZZ_BIN} -G Ninja -DCMAKE_CXX_COMPILER=${FUZZ_CXX}
          -DCMAKE_BUILD_TYPE=RelWithDebInfo
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring the fuzzers failed: ${rc}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${FUZZ_BIN} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building the fuzzers failed: ${rc}")
endif()

# cmake -DFUZZ_SRC=... -DFUZZ_BIN=... -DFUZZ_CXX=clang++ [-DFUZZ_TARGETS=a,b] -P build_fuzzers.cmake
# FUZZ_TARGETS: build only these targets of the folder (default: all).
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${FUZZ_SRC} -B ${FUZZ_BIN} -G Ninja -DCMAKE_CXX_COMPILER=${FUZZ_CXX}
          -DCMAKE_BUILD_TYPE=RelWithDebInfo
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring the fuzzers failed: ${rc}")
endif()
set(targets)
if(DEFINED FUZZ_TARGETS)
  string(REPLACE "," ";" names "${FUZZ_TARGETS}")
  set(targets --target ${names})
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${FUZZ_BIN} ${targets} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building the fuzzers failed: ${rc}")
endif()

# cmake -DFUZZER=<program> -DSEEDS=<dir> -DWORK=<dir> [-DDICT=<file>] -P run_fuzzer.cmake
# Runs one fuzzer for a bounded time on a fresh copy of the seed corpus, with
# the dictionary when one is given.
if(NOT DEFINED FUZZ_SECONDS)
  set(FUZZ_SECONDS 20)
endif()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus)
file(GLOB seeds ${SEEDS}/*)
if(seeds)
  file(COPY ${seeds} DESTINATION ${WORK}/corpus)
endif()
set(dict_arg)
if(DEFINED DICT)
  set(dict_arg -dict=${DICT})
endif()
execute_process(
  COMMAND ${FUZZER} ${dict_arg} -max_total_time=${FUZZ_SECONDS} -rss_limit_mb=2048 -timeout=10 -max_len=8200
          -artifact_prefix=${WORK}/ -print_final_stats=1 ${WORK}/corpus
  WORKING_DIRECTORY ${WORK}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${FUZZER} found a fault (exit ${rc}); see the crash file in ${WORK}")
endif()

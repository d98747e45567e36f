# tlv_fuzz_tests(<name> <folder> <seconds> <target>...): the suite's bounded
# runs of a folder of fuzz targets. The fuzzers need clang; the normal build
# may use another compiler, so a test <name>_fuzz_build configures the folder
# with clang++ in a build tree of its own and builds it once, and a test
# <name>_fuzz_<target> runs each program fuzz_<target> for the given seconds
# on a fresh copy of its seeds (<folder>/seeds/<target>, or <folder>/seeds),
# with <folder>/seeds/<target>.dict as its dictionary where there is one.
# With BUILT_IN <other> <other folder> the targets are built in the tree of
# the fuzzers <other> (same sources, compiled once): <name>_fuzz_build then
# builds only this name's targets there, after <other>_fuzz_build, never
# beside it in the same tree.
set(TLV_FUZZ_SCRIPTS ${CMAKE_CURRENT_LIST_DIR})
find_program(TLV_CLANGXX NAMES clang++ clang++-18 clang++-17 clang++-16 clang++-15 clang++-14)

function(tlv_fuzz_tests name folder seconds)
  if(NOT TLV_CLANGXX)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "" "BUILT_IN")
  set(bin ${CMAKE_BINARY_DIR}/fuzz-${name})
  set(src ${folder})
  set(only)
  if(arg_BUILT_IN)
    list(GET arg_BUILT_IN 0 other)
    list(GET arg_BUILT_IN 1 src)
    set(bin ${CMAKE_BINARY_DIR}/fuzz-${other})
    set(only)
    foreach(t ${arg_UNPARSED_ARGUMENTS})
      list(APPEND only fuzz_${t})
    endforeach()
    string(REPLACE ";" "," only "-DFUZZ_TARGETS=${only}")
  endif()
  add_test(NAME ${name}_fuzz_build
    COMMAND ${CMAKE_COMMAND} -DFUZZ_SRC=${src} -DFUZZ_BIN=${bin} -DFUZZ_CXX=${TLV_CLANGXX} ${only}
            -P ${TLV_FUZZ_SCRIPTS}/build_fuzzers.cmake)
  set_tests_properties(${name}_fuzz_build PROPERTIES FIXTURES_SETUP ${name}_fuzz TIMEOUT 1800)
  if(arg_BUILT_IN)
    set_tests_properties(${name}_fuzz_build PROPERTIES DEPENDS ${other}_fuzz_build RESOURCE_LOCK fuzz-${other})
  else()
    set_tests_properties(${name}_fuzz_build PROPERTIES RESOURCE_LOCK fuzz-${name})
  endif()
  foreach(t ${arg_UNPARSED_ARGUMENTS})
    set(seeds ${folder}/seeds)
    if(IS_DIRECTORY ${folder}/seeds/${t})
      set(seeds ${folder}/seeds/${t})
    endif()
    set(dict)
    if(EXISTS ${folder}/seeds/${t}.dict)
      set(dict -DDICT=${folder}/seeds/${t}.dict)
    endif()
    add_test(NAME ${name}_fuzz_${t}
      COMMAND ${CMAKE_COMMAND} -DFUZZER=${bin}/fuzz_${t} -DSEEDS=${seeds} ${dict} -DFUZZ_SECONDS=${seconds}
              -DWORK=${bin}/run_${t} -P ${TLV_FUZZ_SCRIPTS}/run_fuzzer.cmake)
    set_tests_properties(${name}_fuzz_${t} PROPERTIES FIXTURES_REQUIRED ${name}_fuzz TIMEOUT 300)
  endforeach()
endfunction()

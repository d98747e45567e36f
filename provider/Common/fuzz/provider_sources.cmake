# The sources of the provider library and the platform layer, for the fuzz
# projects that compile the whole provider with clang: PLAT_SOURCES,
# TSP_SOURCES and TSP_INCLUDES. TLV_FUZZ_ROOT is the top of the tree.
file(GLOB PLAT_SOURCES ${TLV_FUZZ_ROOT}/platform/src/*.cpp)
set(TSP_SOURCES)
set(TSP_INCLUDES)
foreach(d Common TspiDll Timer Window Restart Request Receive)
  file(GLOB s ${TLV_FUZZ_ROOT}/provider/${d}/*.cpp)
  list(APPEND TSP_SOURCES ${s})
  list(APPEND TSP_INCLUDES ${TLV_FUZZ_ROOT}/provider/${d})
endforeach()

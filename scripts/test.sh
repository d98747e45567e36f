#!/usr/bin/env bash
# Builds every deliverable with AddressSanitizer and UndefinedBehaviorSanitizer,
# warnings as errors, and runs every test. ctest's summary is printed last.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/setup.sh"
build="${TLV_TEST_BUILD:-$here/build-test}"
jobs="$(nproc)"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DTLV_SANITIZE=ON -DTLV_WERROR=ON -DTLV_FUZZ=ON >/dev/null
cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 300

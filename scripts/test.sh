#!/usr/bin/env bash
# Builds every deliverable with AddressSanitizer and UndefinedBehaviorSanitizer,
# warnings as errors, and runs every test. Then it runs every test but the
# fuzz targets (built with ASan only) in a ThreadSanitizer build, which is
# built while the first tests run: they mostly wait on sockets and timers.
# TLV_TEST_TSAN=0 leaves that leg out (a quicker local run; CI runs both).
# Stops at the first leg that fails; ctest's summary is printed last, and
# each leg's time after it.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/setup.sh"
build="${TLV_TEST_BUILD:-$here/build-test}"
tsan_build="${TLV_TSAN_BUILD:-$here/build-tsan}"
jobs="${TLV_JOBS:-$(nproc)}"
# Most tests wait on sockets, timers and other processes rather than
# compute (on two processors they leave them idle most of the time at two
# tests each): ctest runs four times as many at once as there are jobs to
# build with.
test_jobs="${TLV_TEST_JOBS:-$((jobs * 4))}"

started=$SECONDS
leg() { echo "== $1 ($((SECONDS - started)) s since the start)"; }
# Each leg's time, printed after the last summary: "name seconds; ...".
took=
took() { took="$took${took:+; }$1 $2 s"; }

leg "ASan+UBSan build"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DTLV_SANITIZE=ON -DTLV_WERROR=ON -DTLV_FUZZ=ON >/dev/null
cmake --build "$build" -j "$jobs"
took "ASan+UBSan build" $((SECONDS - started))

tsan="${TLV_TEST_TSAN:-1}"
tsan_pid=
if [ "$tsan" = 1 ]; then
  leg "ThreadSanitizer build, beside the ASan+UBSan tests (log: $tsan_build/build.log)"
  cmake -S "$here" -B "$tsan_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DTLV_TSAN=ON -DTLV_WERROR=ON >/dev/null
  # At a lower priority: the tests' timers and sockets are served first, and
  # the build takes the processor time they leave.
  (
    from=$(date +%s)
    rc=0
    nice -n 10 cmake --build "$tsan_build" -j "$jobs" >"$tsan_build/build.log" 2>&1 || rc=$?
    echo $(($(date +%s) - from)) >"$tsan_build/build.seconds"
    exit $rc
  ) &
  tsan_pid=$!
fi

leg "ASan+UBSan tests"
asan_from=$SECONDS
asan_rc=0
(
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  cd "$build"
  ctest --output-on-failure -j "$test_jobs" --timeout 300
) || asan_rc=$?
leg "ASan+UBSan tests ended (rc $asan_rc)"
took "ASan+UBSan tests" $((SECONDS - asan_from))
# The build is waited for either way: nothing is left running behind the
# script.
tsan_rc=0
[ -z "$tsan_pid" ] || wait "$tsan_pid" || tsan_rc=$?
[ "$asan_rc" -eq 0 ] || exit "$asan_rc"
[ "$tsan" = 1 ] || { leg "done: $took"; exit 0; }
took "ThreadSanitizer build beside them" "$(cat "$tsan_build/build.seconds" 2>/dev/null || echo "?")"
if [ "$tsan_rc" -ne 0 ]; then
  cat "$tsan_build/build.log"
  echo "ThreadSanitizer build failed"
  exit "$tsan_rc"
fi

leg "ThreadSanitizer tests"
# Any report fails its test (ThreadSanitizer's exit code 66). Suppressions
# are for code that is not ours only, each with its reason, in the file.
export TSAN_OPTIONS="second_deadlock_stack=1:suppressions=$here/scripts/tsan.supp"
cd "$tsan_build"
tsan_tests_from=$SECONDS
ctest --output-on-failure -j "$test_jobs" --timeout 300 -E fuzz
took "ThreadSanitizer tests" $((SECONDS - tsan_tests_from))
leg "done: $took"

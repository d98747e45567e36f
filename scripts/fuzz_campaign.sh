#!/usr/bin/env bash
# A fuzzing campaign of one of the provider's fuzz targets for a given time.
#
#   scripts/fuzz_campaign.sh <target> <seconds> [processes]
#
# target: receive_path, application_input, registry_text or ui_block (the programs
# fuzz_<target> of provider/fuzz). The targets are built with clang into
# build-fuzz/ (TLV_FUZZ_BUILD to change); the campaign works on a copy of the
# target's corpus from the repository in build-fuzz/campaign-<target>/corpus,
# with the dictionary where the target has one, and writes crash inputs
# beside it. Each process is bounded by the time given, and runs as a job of
# libFuzzer's own (-jobs/-workers) when more than one is asked for. At the end
# the script prints each process's runs, coverage and features, and the crash
# files found; inputs that the campaign added to the corpus can be merged back
# into the repository's with -merge=1 by hand (the repository keeps a small
# corpus).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
target="${1:?target: receive_path, application_input, registry_text or ui_block}"
seconds="${2:?seconds}"
procs="${3:-1}"
build="${TLV_FUZZ_BUILD:-$here/build-fuzz}"
cxx="${CXX_FUZZ:-$(command -v clang++)}"

cmake -S "$here/provider/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  >/dev/null
cmake --build "$build" --target "fuzz_$target" make_fuzz_seeds -j "${TLV_JOBS:-4}" >/dev/null

work="$build/campaign-$target"
mkdir -p "$work/corpus" "$work/crashes"
seeds="$here/provider/fuzz/seeds/$target"
if [ -d "$seeds" ]; then cp -n "$seeds"/* "$work/corpus/" 2>/dev/null || true; fi
dict=()
if [ -f "$here/provider/fuzz/seeds/$target.dict" ]; then dict=(-dict="$here/provider/fuzz/seeds/$target.dict"); fi

cd "$work"
args=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1
      -artifact_prefix="$work/crashes/" "${dict[@]}")
if [ "$procs" -gt 1 ]; then
  "$build/fuzz_$target" "${args[@]}" -jobs="$procs" -workers="$procs" corpus > "$work/campaign.log" 2>&1 || true
  logs=("$work"/fuzz-*.log)
else
  "$build/fuzz_$target" "${args[@]}" corpus > "$work/fuzz-0.log" 2>&1 || true
  logs=("$work/fuzz-0.log")
fi

echo "== $target: $procs process(es), $seconds s each"
for log in "${logs[@]}"; do
  runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | awk '{print $2}')
  last=$(grep -E '#[0-9]+.*cov:' "$log" | tail -1)
  echo "$(basename "$log"): runs ${runs:-?}; last: ${last:-none}"
done
echo "corpus: $(ls "$work/corpus" | wc -l) inputs"
echo "crashes: $(ls "$work/crashes" | wc -l)"
ls "$work/crashes"

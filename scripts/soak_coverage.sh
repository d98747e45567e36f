#!/usr/bin/env bash
# What the soak walks of the provider and what it never does: builds the
# soak with gcov instrumentation (no sanitizer) into its own tree, runs the
# configuration matrix, and prints per folder of the provider the lines and
# branches walked, then, for the receive handlers (provider/Receive/event_*)
# and the request builders (provider/Request/build_*), the lines and the
# branches never walked.
#
#   scripts/soak_coverage.sh [--build DIR] [--seconds-each S] [--seed N] [--config NAME|all|none] [--jobs J]
#                            [--report-only]
#
# --config all (the default) runs every configuration of the matrix for
# --seconds-each seconds (default 60) with --seed (default 1); a name runs
# that one; none runs the soak without --config (each round's configuration
# chosen by the seed). The counts start from zero at each run. gcovr is
# installed from the distribution's packages when it is missing.
# --report-only prints the report of the counts a run left in DIR. The report
# is also kept in DIR/soak-coverage.txt, gcovr's summary in
# DIR/soak-coverage.json.
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$here/build-cov"
each=60
seed=1
config=all
jobs=3
report_only=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --seconds-each) each="$2"; shift 2 ;;
    --seed) seed="$2"; shift 2 ;;
    --config) config="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --report-only) report_only=1; shift ;;
    -h|--help) sed -n '2,19p' "$0"; exit 0 ;;
    *) echo "unknown argument $1"; exit 2 ;;
  esac
done

if ! command -v gcovr >/dev/null; then
  if [ "$(id -u)" = 0 ]; then
    apt-get install -y gcovr >/dev/null || { apt-get update >/dev/null && apt-get install -y gcovr >/dev/null; }
  else
    echo "gcovr is missing: apt-get install gcovr (as root)"; exit 2
  fi
fi

failed=0
if [ "$report_only" = 0 ]; then
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTLV_WERROR=ON "${launcher[@]}" \
  "-DCMAKE_C_FLAGS=--coverage -fprofile-update=atomic" "-DCMAKE_CXX_FLAGS=--coverage -fprofile-update=atomic" \
  -DCMAKE_EXE_LINKER_FLAGS=--coverage -DCMAKE_SHARED_LINKER_FLAGS=--coverage >/dev/null || exit 2
cmake --build "$build" -j "$jobs" --target soak || exit 2
soak="$build/bin/soak"

find "$build" -name '*.gcda' -delete
mkdir -p "$build/soak-logs"
if [ "$config" = all ]; then
  mapfile -t configs < <("$soak" --list-configs)
elif [ "$config" = none ]; then
  configs=("")
else
  configs=("$config")
fi
for c in "${configs[@]}"; do
  args=(--seed "$seed" --seconds "$each" --keep-going)
  [ -z "$c" ] || args+=(--config "$c")
  log="$build/soak-logs/coverage-${c:-by-seed}-$seed.log"
  if "$soak" "${args[@]}" >"$log" 2>&1; then
    echo "${c:-by seed}: $(tail -1 "$log")"
  else
    failed=$((failed + 1))
    echo "${c:-by seed}: FAILED ($(grep -c FINDING "$log") finding(s); log: $log)"; tail -1 "$log"
  fi
done
fi

# The provider's own code: not its tests, the soak, the fuzz targets nor the
# benchmarks. Counters the threads raced on (a build without atomic profile
# updates) are not fatal.
gcovr -r "$here" --object-directory "$build" --filter "$here/provider/" --gcov-ignore-parse-errors \
  --exclude '.*/tests/.*' --exclude '.*/soak/.*' --exclude '.*/fuzz/.*' --exclude '.*/bench/.*' \
  --json "$build/soak-coverage.json" "$build" >/dev/null 2>"$build/soak-coverage.gcovr.log" || {
  cat "$build/soak-coverage.gcovr.log"; exit 2; }
python3 - "$build/soak-coverage.json" <<'EOF' | tee "$build/soak-coverage.txt"
import json, sys, collections
data = json.load(open(sys.argv[1]))
folders = collections.OrderedDict()
missing = {}
def ranges(nums):
    out, start, prev = [], None, None
    for n in sorted(nums):
        if start is None: start = prev = n
        elif n == prev + 1: prev = n
        else: out.append((start, prev)); start = prev = n
    if start is not None: out.append((start, prev))
    return ",".join(str(a) if a == b else f"{a}-{b}" for a, b in out)
total = [0, 0, 0, 0]
for f in sorted(data["files"], key=lambda f: f["file"]):
    name = f["file"]
    folder = "/".join(name.split("/")[:2])
    lines = [l for l in f["lines"] if not l.get("gcovr/noncode")]
    lt = len(lines); lw = sum(1 for l in lines if l["count"] > 0)
    bt = sum(len(l["branches"]) for l in lines); bw = sum(1 for l in lines for b in l["branches"] if b["count"] > 0)
    s = folders.setdefault(folder, [0, 0, 0, 0])
    for i, v in enumerate((lt, lw, bt, bw)): s[i] += v; total[i] += v
    base = name.split("/")[-1]
    if (name.startswith("provider/Receive/event_") or name.startswith("provider/Request/build_")) and lt:
        unwalked = [l["line_number"] for l in lines if l["count"] == 0]
        half = [l["line_number"] for l in lines if l["count"] > 0 and any(b["count"] == 0 for b in l["branches"])]
        missing[name] = (lt, lw, bt, bw, unwalked, half)
def pct(a, b): return f"{100.0 * a / b:5.1f}%" if b else "   - "
print(f"{'folder':28} {'lines':>7} {'walked':>7} {'':6}  {'branches':>8} {'walked':>7} {'':6}  lines never walked")
for folder, (lt, lw, bt, bw) in folders.items():
    print(f"{folder:28} {lt:7} {lw:7} {pct(lw, lt)}  {bt:8} {bw:7} {pct(bw, bt)}  {lt - lw}")
lt, lw, bt, bw = total
print(f"{'provider (all)':28} {lt:7} {lw:7} {pct(lw, lt)}  {bt:8} {bw:7} {pct(bw, bt)}  {lt - lw}")
print()
print("receive handlers and request builders: lines never walked (-), lines walked with a branch never taken (~)")
for name, (lt, lw, bt, bw, unwalked, half) in missing.items():
    print(f"{name}: lines {lw}/{lt} {pct(lw, lt)}, branches {bw}/{bt} {pct(bw, bt)}")
    if unwalked: print(f"   - {ranges(unwalked)}")
    if half: print(f"   ~ {ranges(half)}")
EOF
[ "$failed" -eq 0 ] || echo "$failed soak run(s) failed: their findings are in the logs named above"
exit 0

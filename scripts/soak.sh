#!/usr/bin/env bash
# Runs the soak for as long as asked, seed after seed, and sums up.
#
#   scripts/soak.sh [--build DIR] [--minutes M] [--seconds-each S] [--config NAME|all] [seed ...]
#
# Each seed runs --seconds-each seconds (default 300, --keep-going: every
# finding is listed and the run goes on) until the minutes
# (default 60) are spent; with no seeds given they count up from 1. Without
# --config each round's configuration comes from the seed; --config NAME runs
# that one (soak --list-configs names them), --config all runs every
# configuration with each seed, one after the other. Every run's output goes
# to DIR/soak-logs/seed-N[-CONFIG].log; a failing run's seed and the command
# that replays it are listed at the end. Exit 1 when any run failed.
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$here/build-test"
minutes=60
each=300
seeds=()
config=
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --minutes) minutes="$2"; shift 2 ;;
    --seconds-each) each="$2"; shift 2 ;;
    --config) config="$2"; shift 2 ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    *) seeds+=("$1"); shift ;;
  esac
done
soak="$build/bin/soak"
[ -x "$soak" ] || { echo "no soak program at $soak (build the target soak)"; exit 2; }
logs="$build/soak-logs"
mkdir -p "$logs"
if [ "$config" = all ]; then
  mapfile -t configs < <("$soak" --list-configs)
else
  configs=("$config")
fi
end=$((SECONDS + minutes * 60))
failed=()
runs=0
next=1
i=0
while [ $SECONDS -lt $end ]; do
  if [ ${#seeds[@]} -gt 0 ]; then
    [ $i -lt ${#seeds[@]} ] || break
    seed="${seeds[$i]}"
  else
    seed=$next
  fi
  i=$((i + 1)); next=$((next + 1))
  for c in "${configs[@]}"; do
    left=$((end - SECONDS))
    secs=$(( left < each ? left : each ))
    [ $secs -ge 5 ] || break 2
    runs=$((runs + 1))
    args=(--seed "$seed" --seconds "$secs" --keep-going)
    name="seed-$seed"
    if [ -n "$c" ]; then args+=(--config "$c"); name="seed-$seed-$c"; fi
    if "$soak" "${args[@]}" >"$logs/$name.log" 2>&1; then
      echo "${c:+$c: }$(tail -1 "$logs/$name.log")"
    else
      failed+=("$seed${c:+ --config $c}")
      echo "seed $seed${c:+ config $c} FAILED: $(grep -c FINDING "$logs/$name.log") finding(s); $(grep -m1 "SOAK FAILED" "$logs/$name.log")"; tail -1 "$logs/$name.log"
    fi
  done
done
echo "== $runs runs, ${#failed[@]} failed"
for s in "${failed[@]}"; do echo "  $soak --seed $s --seconds $each   (log: $logs/seed-${s%% *}*.log)"; done
[ ${#failed[@]} -eq 0 ]

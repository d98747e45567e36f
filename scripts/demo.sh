#!/usr/bin/env bash
# Builds what the demonstration runs and runs the main job against the
# built-in PBX stand-in: the stand-in starts on 127.0.0.1, the host loads the
# provider, enumerates, starts it, shows its lines and makes a call, as far as
# the system is built. The build's output goes to a log file; one line shows
# each stage, and the build's progress. TLV_JOBS sets the build's parallelism (default: every
# processor).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
# A terminal shows the build's progress on one line that changes; a pipe or a
# file gets whole lines: one as each stage starts and, for a long build, one
# at each tenth of its steps.
tty=0
[ -t 1 ] && tty=1
echo "checking the tools the build needs (scripts/setup.sh demo)"
"$here/scripts/setup.sh" demo
build="${TLV_BUILD:-$here/build}"
log="$build/demo-build.log"
jobs="${TLV_JOBS:-$(nproc)}"
mkdir -p "$build"
# The programs and libraries the demonstration runs, and reg for the settings.
targets=(tsphost TLV_TSP TLV_COMT pbxstandin_prog reg)
# Below this many steps a build is short enough to need no progress lines.
long_build=100
progress() {
  local line shown=0
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$log"
    [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]] || continue
    local done_steps=${BASH_REMATCH[1]} all=${BASH_REMATCH[2]}
    if [ "$tty" = 1 ]; then
      printf '\rbuilding: %s of %s steps' "$done_steps" "$all"
    elif [ "$all" -ge "$long_build" ] && [ $((done_steps * 10 / all)) -gt "$shown" ] && [ "$done_steps" -lt "$all" ]; then
      shown=$((done_steps * 10 / all))
      printf 'building: %s of %s steps\n' "$done_steps" "$all"
    fi
  done
}
failed() {
  [ "$tty" = 1 ] && printf '\n'
  printf 'the build failed; the end of %s:\n' "$log"
  tail -n 30 "$log"
  exit 1
}
: >"$log"
echo "configuring the build (output in $log)"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTLV_SANITIZE=OFF -DTLV_WERROR=OFF 2>&1 |
  progress || failed
echo "building (output in $log)"
cmake --build "$build" -j "$jobs" --target "${targets[@]}" 2>&1 | progress || failed
if [ "$tty" = 1 ]; then printf '\r\033[K'; fi
printf 'built (output in %s)\n' "$log"
exec "$here/scripts/demo-run.sh" "$build/bin"

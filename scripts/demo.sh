#!/usr/bin/env bash
# Builds what the demonstration runs and runs the main job against the
# built-in PBX stand-in: the stand-in starts on 127.0.0.1, the host loads the
# provider, enumerates, starts it, shows its lines and makes a call, as far as
# the system is built. The build's output goes to a log file; one line shows
# its progress. TLV_JOBS sets the build's parallelism (default: every
# processor).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/setup.sh" demo
build="${TLV_BUILD:-$here/build}"
log="$build/demo-build.log"
jobs="${TLV_JOBS:-$(nproc)}"
mkdir -p "$build"
# The programs and libraries the demonstration runs, and reg for the settings.
targets=(tsphost TLV_TSP TLV_COMT pbxstandin_prog reg)
progress() {
  local line
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$log"
    if [ -t 1 ] && [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]]; then
      printf '\rbuilding: %s of %s steps' "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"
    fi
  done
}
: >"$log"
printf 'building (output in %s)' "$log"
if ! { cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTLV_SANITIZE=OFF -DTLV_WERROR=OFF &&
       cmake --build "$build" -j "$jobs" --target "${targets[@]}"; } 2>&1 | progress; then
  printf '\nthe build failed; the end of %s:\n' "$log"
  tail -n 30 "$log"
  exit 1
fi
if [ -t 1 ]; then printf '\r\033[K'; else printf '\n'; fi
printf 'built (output in %s)\n' "$log"
exec "$here/scripts/demo-run.sh" "$build/bin"

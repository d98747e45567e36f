#!/usr/bin/env bash
# Builds the system and runs the main job against the built-in PBX stand-in:
# the stand-in starts on 127.0.0.1, the host loads the provider, enumerates,
# starts it, shows its lines and makes a call, as far as the system is built.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/setup.sh"
build="${TLV_BUILD:-$here/build}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTLV_SANITIZE=OFF -DTLV_WERROR=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
exec "$here/scripts/demo-run.sh" "$build/bin"

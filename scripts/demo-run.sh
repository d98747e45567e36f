#!/usr/bin/env bash
# Runs the demonstration from an already built bin folder. It states the root
# folder it uses: a fresh one, or TLV_ROOT when that is fresh.
set -euo pipefail
bin="$1"
if [ -x "$bin/tsphost" ]; then
  exec "$bin/tsphost" --demo
elif [ -x "$bin/comt_enum" ]; then
  export TLV_ROOT="${TLV_ROOT:-$(mktemp -d /tmp/tlv-demo.XXXXXX)}"
  echo "root folder: $TLV_ROOT"
  exec "$bin/comt_enum" --with-standin
else
  echo "nothing to demonstrate yet: the host and the driver are not built"
fi

#!/usr/bin/env bash
# Runs the demonstration from an already built bin folder, in a fresh root.
set -euo pipefail
bin="$1"
export TLV_ROOT="${TLV_ROOT:-$(mktemp -d /tmp/tlv-demo.XXXXXX)}"
echo "root folder: $TLV_ROOT"
if [ -x "$bin/tsphost" ]; then
  exec "$bin/tsphost" --demo
elif [ -x "$bin/comt_enum" ]; then
  exec "$bin/comt_enum" --with-standin
else
  echo "nothing to demonstrate yet: the host and the driver are not built"
fi

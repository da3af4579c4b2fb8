#!/usr/bin/env bash
# Headless Chromium (driven by playwright-core) against camcast-recv's pages:
#   run.sh SCRIPT ARGS...    runs node SCRIPT ARGS... CHROMIUM, e.g.
#   run.sh view_test.mjs PATH-OF-camcast-http-testserver
#   run.sh grid_test.mjs PATH-OF-camcast-recv PATH-OF-camcast-feeder
# Skips (exit 77) when chromium or node is missing; installs the npm
# dependencies itself in a fresh clone.
set -euo pipefail
script=${1:?usage: run.sh SCRIPT ARGS...}
shift
here=$(cd "${0%/*}" && pwd)

status=0
chromium=$(bash "$here/deps.sh") || status=$?
if [ "$status" -ne 0 ]; then
  [ "$status" -eq 77 ] && echo "SKIP: see the line above"
  exit "$status"
fi

# Node 20 has its WebSocket client (for the Firefox driver) behind a flag.
flags=()
if node --experimental-websocket -e 0 2>/dev/null; then flags+=(--experimental-websocket); fi
exec node "${flags[@]}" "$here/$script" "$@" "$chromium"

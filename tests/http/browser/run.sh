#!/usr/bin/env bash
# Headless Chromium (driven by playwright-core) against the live page of
# camcast-http-testserver. Skips (exit 77) when chromium or node is missing;
# installs the npm dependencies itself in a fresh clone.
set -euo pipefail
server=${1:?usage: run.sh PATH-OF-camcast-http-testserver}
here=$(cd "${0%/*}" && pwd)

status=0
chromium=$(bash "$here/deps.sh") || status=$?
if [ "$status" -ne 0 ]; then
  [ "$status" -eq 77 ] && echo "SKIP: see the line above"
  exit "$status"
fi

exec node "$here/view_test.mjs" "$server" "$chromium"

#!/usr/bin/env bash
# Finds Chromium and node and installs playwright-core (npm ci, no browser
# download) when this folder's node_modules lacks the locked version. Prints
# the Chromium path on success; "SKIP: ..." and exit 77 when something is
# missing that cannot be installed here. Used by run.sh and the latency
# benchmark.
set -euo pipefail
here=$(cd "${0%/*}" && pwd)

chromium=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$chromium" ]; then
  echo >&2 "SKIP: no chromium on PATH (Debian package chromium)"
  exit 77
fi
if ! command -v node >/dev/null; then
  echo >&2 "SKIP: no node on PATH (Debian packages nodejs and npm)"
  exit 77
fi

wanted=$(node -e 'console.log(require(process.argv[1]).packages["node_modules/playwright-core"].version)' \
  "$here/package-lock.json")
have=$(node -e 'try { console.log(require(process.argv[1]).version) } catch { console.log("none") }' \
  "$here/node_modules/playwright-core/package.json")
if [ "$have" != "$wanted" ]; then
  if ! command -v npm >/dev/null; then
    echo >&2 "SKIP: playwright-core is not installed and there is no npm on PATH"
    exit 77
  fi
  # playwright-core downloads no browser; the variable keeps it that way.
  (cd "$here" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error) >&2
fi

echo "$chromium"

#!/usr/bin/env bash
# Headless Chromium (driven by playwright-core) against the live page of
# camcast-http-testserver. Skips (exit 77) when chromium or node is missing;
# installs the npm dependencies itself in a fresh clone.
set -euo pipefail
server=${1:?usage: run.sh PATH-OF-camcast-http-testserver}
here=$(cd "${0%/*}" && pwd)

chromium=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$chromium" ]; then
  echo "SKIP: no chromium on PATH (Debian package chromium)"
  exit 77
fi
if ! command -v node >/dev/null; then
  echo "SKIP: no node on PATH (Debian packages nodejs and npm)"
  exit 77
fi

wanted=$(node -e 'console.log(require(process.argv[1]).packages["node_modules/playwright-core"].version)' \
  "$here/package-lock.json")
have=$(node -e 'try { console.log(require(process.argv[1]).version) } catch { console.log("none") }' \
  "$here/node_modules/playwright-core/package.json")
if [ "$have" != "$wanted" ]; then
  if ! command -v npm >/dev/null; then
    echo "SKIP: playwright-core is not installed and there is no npm on PATH"
    exit 77
  fi
  # playwright-core downloads no browser; the variable keeps it that way.
  (cd "$here" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi

exec node "$here/view_test.mjs" "$server" "$chromium"

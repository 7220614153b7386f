#!/usr/bin/env bash
# Builds the page (ui/) into the given folder. Installs the page's npm
# packages first when node_modules is missing or older than the lockfile.
#   scripts/build-ui.sh OUT_DIR
set -euo pipefail
out="$1"
cd "$(dirname "$0")/../ui"
stamp=node_modules/.package-lock.json
if [ ! -f "$stamp" ] || [ package-lock.json -nt "$stamp" ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
npm run --silent build -- --outDir "$out" --logLevel warn

#!/usr/bin/env bash
# Installs the panel's npm packages from the lock file, once per lock file: several build
# folders share web/node_modules, so the install runs under a lock.
set -euo pipefail
cd "$(dirname "$0")"
exec 9>node_modules.lock
flock 9
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [[ -f node_modules/.yw-lock-sha && "$(cat node_modules/.yw-lock-sha)" == "$want" ]]; then
  exit 0
fi
npm ci --no-audit --no-fund --loglevel=error
echo "$want" >node_modules/.yw-lock-sha

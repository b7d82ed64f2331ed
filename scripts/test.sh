#!/usr/bin/env bash
# Installs what is missing (Debian packages with Chromium, the pinned npm
# test peers and browser tooling),
# builds orvi-node and its tests (Release, warnings as errors) and runs the
# whole suite with CTest. Idempotent and incremental on a second run.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh

TEST_PACKAGES=(python3 nodejs)
install_packages "${BUILD_PACKAGES[@]}"
# Node.js may come from another Debian source on this machine; only install
# Debian's when there is none at all.
command -v node >/dev/null || install_packages nodejs npm
command -v python3 >/dev/null || install_packages python3
# The auto-reply tests run the real curl.
command -v curl >/dev/null || install_packages curl

# Chromium for the browser tests of the chat pages; the emoji font so the
# screenshots show the symbols the pages use.
install_packages chromium chromium-driver fonts-noto-color-emoji

# npm packages pinned by a lock file: the js-libp2p test peers and the
# browser tooling; reinstalled only when the lock file changed.
npm_ci() {
  local dir=$1
  local stamp=$dir/node_modules/.orvi-lock-stamp
  local lock_sum
  lock_sum=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$lock_sum" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    echo "$lock_sum" > "$stamp"
  fi
}
npm_ci tests/interop
npm_ci tests/browser

build
cd build
ctest --output-on-failure --timeout 600 "$@"

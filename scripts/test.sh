#!/usr/bin/env bash
# Installs what is missing (Debian packages, the pinned npm test peers),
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

# js-libp2p test peers, pinned by the lock file; reinstalled only when the
# lock file changed.
interop=tests/interop
stamp=$interop/node_modules/.orvi-lock-stamp
lock_sum=$(sha256sum "$interop/package-lock.json" | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$lock_sum" ]; then
  (cd "$interop" && npm ci --no-audit --no-fund --loglevel=error)
  echo "$lock_sum" > "$stamp"
fi

build
cd build
ctest --output-on-failure --timeout 600 "$@"

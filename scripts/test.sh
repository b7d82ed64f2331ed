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
# The auto-reply tests run the real curl.
install_runtimes

# Chromium for the browser tests of the chat pages; the emoji font so the
# screenshots show the symbols the pages use.
install_packages chromium chromium-driver fonts-noto-color-emoji

# The pinned npm packages: the js-libp2p test peers and the browser tooling.
npm_ci tests/interop
npm_ci tests/browser

build
cd build
ctest --output-on-failure --timeout 600 "$@"

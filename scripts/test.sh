#!/usr/bin/env bash
# Installs what is missing (Debian packages with Chromium, the pinned npm
# test peers and browser tooling), builds orvi-node and its tests (Release,
# warnings as errors) and runs the whole suite with CTest; then, for a full
# run, the unit tests once more under AddressSanitizer and
# UndefinedBehaviorSanitizer. Idempotent and incremental on a second run.
# Arguments go to CTest (a selection skips the sanitizer pass).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh

install_test_dependencies
build
(cd build && ctest --output-on-failure --timeout 600 "$@")

if [ $# -eq 0 ]; then
  echo "== unit tests under AddressSanitizer + UndefinedBehaviorSanitizer"
  units=$(cd build && ctest -N -R '_unit$' | sed -nE 's/^ *Test +#[0-9]+: ([a-z0-9_]+)_unit$/\1_tests/p')
  build_sanitized address $units
  (cd build-asan && ctest --output-on-failure --timeout 900 -R '_unit$')
fi

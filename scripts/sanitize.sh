#!/usr/bin/env bash
# Builds everything with a sanitizer and runs the whole test suite on that
# build:
#   bash scripts/sanitize.sh address   # AddressSanitizer + UndefinedBehaviorSanitizer, in build-asan
#   bash scripts/sanitize.sh thread    # ThreadSanitizer, in build-tsan
# Further arguments go to CTest. Installs what is missing like the test command.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh
kind=${1:?usage: scripts/sanitize.sh address|thread [ctest arguments]}
shift
install_test_dependencies
build_sanitized "$kind"
dir=build-asan
[ "$kind" = thread ] && dir=build-tsan
(cd $dir && ctest --output-on-failure --timeout 1800 "$@")

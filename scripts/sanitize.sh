#!/usr/bin/env bash
# Builds everything with a sanitizer and runs the whole test suite on that
# build:
#   bash scripts/sanitize.sh address   # AddressSanitizer + UndefinedBehaviorSanitizer, in build-asan
#   bash scripts/sanitize.sh thread    # ThreadSanitizer, in build-tsan
# Further arguments go to CTest. Installs what is missing like the test
# command. Every sanitizer report, also from the node processes the tests
# start, is written under <build>/sanitizer-reports; the run fails when
# there is any.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh
kind=${1:?usage: scripts/sanitize.sh address|thread [ctest arguments]}
shift
install_test_dependencies
build_sanitized "$kind"
dir=build-asan
[ "$kind" = thread ] && dir=build-tsan
reports=$PWD/$dir/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="log_path=$reports/asan${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:log_path=$reports/ubsan${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
# Tests that judge memory growth skip that under a sanitizer.
export ORVI_SANITIZER=$kind
export TSAN_OPTIONS="second_deadlock_stack=1:log_path=$reports/tsan${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
status=0
(cd $dir && ctest --output-on-failure --timeout 1800 "$@") || status=$?
if compgen -G "$reports/*" >/dev/null; then
  echo "Sanitizer reports:"
  for f in "$reports"/*; do
    echo "== $f"
    head -60 "$f"
  done
  status=1
fi
exit $status

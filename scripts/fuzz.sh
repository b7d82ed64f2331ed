#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for
# the given number of seconds (default 60) on its checked-in seed corpus.
# New inputs go to build-fuzz/corpus/<target>, not into the repository.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
source scripts/setup.sh
install_packages "${BUILD_PACKAGES[@]}" clang libclang-rt-14-dev
if [ ! -f build-fuzz/build.ninja ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVI_FUZZ=ON
fi
ninja -C build-fuzz $(cd fuzz && ls *_fuzz.cpp | sed 's/\.cpp$//')
failed=0
for src in fuzz/*_fuzz.cpp; do
  name=$(basename "$src" .cpp)
  seeds=fuzz/corpus/${name%_fuzz}
  work=build-fuzz/corpus/${name%_fuzz}
  mkdir -p "$work" "$seeds"
  echo "== $name ($seconds s)"
  log=build-fuzz/$name.log
  if build-fuzz/fuzz/$name -max_total_time="$seconds" -print_final_stats=1 \
       -artifact_prefix=build-fuzz/ "$work" "$seeds" >"$log" 2>&1; then
    grep -E '^(#[0-9]+.*(DONE|INITED)|stat::number_of_executed_units|stat::peak_rss)' "$log" || true
  else
    tail -40 "$log"
    failed=1
  fi
done
exit $failed

#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for
# the given number of seconds (default 60) on its checked-in seed corpus.
# New inputs go to build-fuzz/corpus/<target>, not into the repository.
#   bash scripts/fuzz.sh [seconds] [parallel targets] [target name ...]
# The summary (executions, coverage, corpus, peak memory per target) is
# written to build-fuzz/summary.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
jobs=${2:-1}
shift $(( $# < 2 ? $# : 2 ))
source scripts/setup.sh
install_packages "${BUILD_PACKAGES[@]}" clang libclang-rt-14-dev
if [ ! -f build-fuzz/build.ninja ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVI_FUZZ=ON
fi
if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(cd fuzz && ls *_fuzz.cpp | sed 's/\.cpp$//')
fi
ninja -C build-fuzz "${targets[@]}"

# Runs one target; its log is build-fuzz/<target>.log.
run_one() {
  local name=$1
  local seeds=fuzz/corpus/${name%_fuzz}
  local work=build-fuzz/corpus/${name%_fuzz}
  mkdir -p "$work" "$seeds"
  build-fuzz/fuzz/$name -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix=build-fuzz/$name- "$work" "$seeds" >"build-fuzz/$name.log" 2>&1
}

failed=0
pids=()
names=()
for name in "${targets[@]}"; do
  echo "== $name ($seconds s)"
  run_one "$name" &
  pids+=($!)
  names+=("$name")
  if [ ${#pids[@]} -ge "$jobs" ]; then
    wait "${pids[0]}" || { echo "!! ${names[0]} failed:"; tail -40 "build-fuzz/${names[0]}.log"; failed=1; }
    pids=("${pids[@]:1}")
    names=("${names[@]:1}")
  fi
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || { echo "!! ${names[$i]} failed:"; tail -40 "build-fuzz/${names[$i]}.log"; failed=1; }
done

# One line per target: executions, edges covered (cov), features (ft),
# corpus size and peak memory, from libFuzzer's final status and stats.
{
  printf '%-22s %12s %8s %8s %8s %10s\n' target executions cov ft corpus peak_rss
  for name in "${targets[@]}"; do
    log=build-fuzz/$name.log
    done_line=$(grep -E '^#[0-9]+.*DONE' "$log" | tail -1 || true)
    [ -n "$done_line" ] || done_line=$(grep -E '^#[0-9]+.*cov:' "$log" | tail -1 || true)
    execs=$(grep -oE '^stat::number_of_executed_units: [0-9]+' "$log" | awk '{print $2}' || true)
    rss=$(grep -oE '^stat::peak_rss_mb: +[0-9]+' "$log" | awk '{print $2 " MB"}' || true)
    cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$done_line")
    ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$done_line")
    corp=$(sed -nE 's/.* corp: ([0-9]+).*/\1/p' <<<"$done_line")
    printf '%-22s %12s %8s %8s %8s %10s\n' "$name" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "${rss:-?}"
  done
} | tee build-fuzz/summary.txt
exit $failed

#!/usr/bin/env bash
# The benchmarks against js-libp2p and nginx. Installs what is missing
# (gnuplot, wrk, nginx, the pinned js-libp2p peers), builds orvi-node and
# p2p_node (Release), runs every scenario and writes BENCHMARKS.md with a
# summary of all goals on top. Options go to bench/run_all.py:
#   bash scripts/bench.sh [--quick] [--only p2p kad ...] [--wait-quiet SECONDS] [--out FILE]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh
install_packages "${BUILD_PACKAGES[@]}" gnuplot-nox wrk nginx-light iproute2
install_runtimes
npm_ci tests/interop
# Figures only mean something for an optimised build.
if [ -f build/CMakeCache.txt ] && ! grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' build/CMakeCache.txt; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
fi
build orvi-node p2p_node
exec python3 bench/run_all.py "$@"

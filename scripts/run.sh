#!/usr/bin/env bash
# Installs what is missing, builds orvi-node (Release) and runs it. The node
# reads its settings from ORVI_* environment variables (see README.md).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh
install_packages "${BUILD_PACKAGES[@]}"
build
exec build/orvi-node

#!/usr/bin/env bash
# Installs what the build needs (Debian packages) and builds orvi-node
# (Release, ninja, ccache) into build/. Idempotent: a second run installs
# nothing and rebuilds only what changed.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_PACKAGES=(
  cmake ninja-build ccache pkg-config g++ git
  libboost1.81-dev libsodium-dev libssl-dev libprotobuf-dev protobuf-compiler
  nlohmann-json3-dev libspdlog-dev libfmt-dev libicu-dev libsqlite3-dev
  libgtest-dev libgmock-dev libbenchmark-dev libminiupnpc-dev libnatpmp-dev
)

# Installs the named Debian packages that are not installed yet.
install_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq -o DPkg::Lock::Timeout=600
    apt-get install -y -qq -o DPkg::Lock::Timeout=600 --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

# Node.js, Python and curl for the test peers, scripts and benchmarks.
install_runtimes() {
  # Node.js may come from another Debian source on this machine; only install
  # Debian's when there is none at all.
  command -v node >/dev/null || install_packages nodejs npm
  command -v python3 >/dev/null || install_packages python3
  command -v curl >/dev/null || install_packages curl
}

# npm packages pinned by a lock file (the js-libp2p test peers, the browser
# tooling); reinstalled only when the lock file changed.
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

# Builds the named targets (default: all) of the Release build in build/.
build() {
  # Cache hits also across clones in other folders.
  export CCACHE_BASEDIR="$PWD"
  if [ ! -f build/build.ninja ]; then
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVI_WERROR=ON
  fi
  ninja -C build "$@"
}

# Everything the test suite needs besides the build: Node.js and the pinned
# npm modules, Python, curl for the auto-reply tests, Chromium for the chat
# pages (with the emoji font the screenshots show).
install_test_dependencies() {
  install_packages "${BUILD_PACKAGES[@]}"
  install_runtimes
  install_packages chromium chromium-driver fonts-noto-color-emoji
  # Home routers for the NAT tests, built in network namespaces.
  install_packages iproute2 iptables miniupnpd-iptables
  npm_ci tests/interop
  npm_ci tests/browser
}

# Configures and builds a sanitizer build (address: ASan + UBSan; thread:
# TSan) in build-asan or build-tsan; further arguments are ninja targets.
build_sanitized() {
  local kind=$1
  shift
  local dir
  case $kind in
    address) dir=build-asan ;;
    thread) dir=build-tsan ;;
    *) echo "unknown sanitizer: $kind (address or thread)" >&2; return 2 ;;
  esac
  export CCACHE_BASEDIR="$PWD"
  if [ ! -f $dir/build.ninja ]; then
    cmake -S . -B $dir -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVI_SANITIZE=$kind
  fi
  ninja -C $dir "$@"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  install_packages "${BUILD_PACKAGES[@]}"
  build
fi

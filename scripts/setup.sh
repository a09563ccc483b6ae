#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Safe to run again.
#   scripts/setup.sh          the build, the tests and scripts/fuzz.sh
#   scripts/setup.sh --fuzz   the same (clang and libFuzzer are in the set)
set -euo pipefail
PACKAGES=(
  build-essential cmake ninja-build pkg-config git ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libpcre2-dev libicu-dev libexpat1-dev
  libssl-dev openssl libcurl4-openssl-dev libzip-dev
  libhowardhinnant-date-dev libcpp-httplib-dev
  procps iproute2 python3-psutil python3-queuelib
  python3  # the demo's peer and its touch command (scripts/run-agent.sh)
  python3-cryptography  # only the override benchmark's Python peer
  clang-14 libclang-rt-14-dev llvm-14 lld-14  # the sanitizer builds (scripts/build.sh)
)
for arg in "$@"; do
  case "$arg" in
    --fuzz) ;;
    *) echo "usage: $0 [--fuzz]" >&2; exit 2 ;;
  esac
done
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

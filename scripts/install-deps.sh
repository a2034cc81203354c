#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing and benchmarking tollwick needs.
# Non-interactive and idempotent: packages already present are left as they are.
set -euo pipefail

packages=(
  clang clang-format libclang-rt-14-dev cmake ninja-build pkg-config
  libboost1.81-dev libssl-dev libnghttp2-dev rapidjson-dev libfyaml-dev
  libspdlog-dev libfmt-dev libcli11-dev libexpected-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # the binary's allocator: hands memory back after a load
  libjemalloc-dev
  curl openssl nghttp2-client wrk nginx libnginx-mod-http-lua iproute2 procps
  # packaging and its test: cpack's DEB generator (dpkg-shlibdeps), systemd-analyze, Python
  dpkg-dev systemd python3
  # the /metrics test reads the exposition with the Prometheus client's own parser
  python3-prometheus-client
)
# The secret gate's pattern engine: Hyperscan on x86-64, its portable fork (same API, same
# pkg-config name) elsewhere.
if [ "$(dpkg --print-architecture)" = amd64 ]; then
  packages+=(libhyperscan-dev)
else
  packages+=(libvectorscan-dev)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update
  $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

#!/usr/bin/env bash
# Builds and runs the tunnel data-plane benchmark (bench/README.md explains the figures).
# haproxy is the reference path; it is installed here with apt-get when missing and is
# never a dependency of the build or the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v haproxy >/dev/null; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get install -y -qq --no-install-recommends haproxy >/dev/null 2>&1 ||
    { $sudo_cmd apt-get update -qq && $sudo_cmd apt-get install -y -qq --no-install-recommends haproxy >/dev/null; }
fi
export CCACHE_BASEDIR="$PWD"
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVDFT_BUILD_TESTS=OFF -DVDFT_BUILD_BENCH=ON >/dev/null
cmake --build build-bench -j "$(nproc)" --target tunnel_bench bench_relay bench_worker
./build-bench/bench/tunnel_bench build-bench/bench "$(command -v haproxy || true)"

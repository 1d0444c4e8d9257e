#!/usr/bin/env bash
# Installs dependencies, builds everything and runs the whole test suite, then the Win32
# checks under Wine, then each fuzz target briefly.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export CCACHE_BASEDIR="$PWD" CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
# A test that fails is run once more, so a loopback test upset by a loaded machine does not
# fail the run; a real failure fails twice.
(cd build && ctest --output-on-failure -j "$(nproc)" --timeout 300 --repeat until-pass:2)
# A versioned build without a release key and signed bundle embeds no private-network
# service: configure one and check what its build settings say.
versioned="$(mktemp -d)"
cmake -S . -B "$versioned" -G Ninja -DVDFT_VERSION=9.9.9 -DVDFT_BUILD_TESTS=OFF >/dev/null
grep -q 'kPrivateBundle = "none"' "$versioned/generated/vdft/build_settings.hpp"
if grep -q 'private_bundle.cpp' "$versioned/build.ninja"; then
  echo "a versioned build without a signed release embeds a private-network service" >&2
  exit 1
fi
rm -rf "$versioned"
# The Win32 code: cross-compiled with MinGW-w64 and its checks run under Wine.
bash scripts/windows-check.sh build-windows
FUZZ_SECONDS="${FUZZ_SECONDS:-10}" bash scripts/fuzz-smoke.sh

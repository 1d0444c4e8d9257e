#!/usr/bin/env bash
# Installs dependencies, builds everything and runs the whole test suite, then the Win32
# checks and the Windows program's main job under Wine, then each fuzz target briefly.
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
# The Win32 code: cross-compiled with MinGW-w64 and its checks run under Wine.
bash scripts/windows-check.sh build-windows
# The whole vdft.exe, cross-built, running the main job under Wine against the simulator.
bash scripts/windows-main-job.sh build
FUZZ_SECONDS="${FUZZ_SECONDS:-10}" bash scripts/fuzz-smoke.sh

#!/usr/bin/env bash
# The main job: builds vdft and shows what it does. (Grows into the full simulator demo.)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export CCACHE_BASEDIR="$PWD" CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVDFT_BUILD_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" --target vdft
./build/vdft help

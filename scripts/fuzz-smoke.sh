#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each briefly (FUZZ_SECONDS, default 15;
# scripts/test.sh gives 10) from its seeds in fuzz/corpus/<target>/. Longer campaigns, and
# how the targets reach their size and depth limits: fuzz/README.md.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-15}"
# The newest clang wins: the product code needs C++23 library features (std::expected) that
# clang 14 cannot compile.
cxx=""
for candidate in clang++-19 clang++-18 clang++-17 clang++-16 clang++; do
  if command -v "$candidate" >/dev/null; then
    cxx="$candidate"
    break
  fi
done
if [ -z "$cxx" ]; then
  echo "fuzz-smoke: clang++ not available, skipping"
  exit 0
fi
export CCACHE_BASEDIR="$PWD"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVDFT_BUILD_TESTS=OFF -DVDFT_BUILD_FUZZ=ON >/dev/null
# Only the fuzz targets: they compile just the sources they need, not the whole product.
targets=$(ninja -C build-fuzz -t targets all | sed -n 's/^\(fuzz\/[A-Za-z0-9_]*_fuzz\): .*/\1/p' | xargs -r -n1 basename)
if [ -z "$targets" ]; then
  echo "fuzz-smoke: no fuzz targets"
  exit 0
fi
cmake --build build-fuzz -j "${JOBS:-$(nproc)}" --target $targets
shopt -s nullglob
for target in build-fuzz/fuzz/*_fuzz; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus="fuzz/corpus/$name"
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/ 2>/dev/null || true
  echo "fuzz-smoke: $name for ${seconds}s"
  "$target" -max_total_time="$seconds" -print_final_stats=0 "$work" >"$work.log" 2>&1 || {
    tail -n 40 "$work.log"
    echo "fuzz-smoke: $name failed"
    exit 1
  }
  rm -rf "$work" "$work.log"
done
echo "fuzz-smoke: all targets passed"

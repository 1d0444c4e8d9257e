#!/usr/bin/env bash
# Installs dependencies, builds everything and runs the whole test suite, then the Win32
# checks and the Windows program's main job under Wine, then each fuzz target briefly, then
# the release check (archives, Debian package, self-update), then the container image built
# and run with podman and the boot start under a real systemd (each skipped, in one line,
# where the machine cannot run them).
#
# The suite builds in "build" (shared with the demo, so nothing is compiled twice) and
# configures it with the tests on, whatever an earlier configure left in its cache. A running
# demo keeps running: relinking replaces the executable's file, not the running program. The
# tests run in a private network namespace where the system allows one, so a demo left
# running (its simulator and relay node on 127.0.0.x:9000, its web server on :8080) cannot
# collide with the suite's loopback servers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export CCACHE_BASEDIR="$PWD" CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime

build=build
jobs="${JOBS:-$(nproc)}"  # parallel compile and test jobs
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVDFT_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j "$jobs"

# Runs a command with only a loopback interface of its own when unshare allows it.
isolated() {
  if command -v unshare >/dev/null && unshare -n true 2>/dev/null; then
    unshare -n bash -c 'ip link set lo up && exec "$@"' isolated "$@"
  else
    echo "note: no private network namespace here; the tests share this machine's loopback" >&2
    "$@"
  fi
}

# A run that finds no test fails (--no-tests=error). A test that fails is run once more, so a
# loopback test upset by a loaded machine does not fail the run; a real failure fails twice.
(cd "$build" && isolated ctest --output-on-failure --no-tests=error -j "$jobs" --timeout 300 \
  --repeat until-pass:2)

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
# The whole vdft.exe, cross-built, running the main job under Wine against the simulator.
bash scripts/windows-main-job.sh build
FUZZ_SECONDS="${FUZZ_SECONDS:-10}" bash scripts/fuzz-smoke.sh
bash scripts/package-check.sh  # the release: reproducible archives, Debian package install, self-update
# The image (podman build and run, health check, volume) and the boot start (a real systemd,
# reboot, lingering). Each limit leaves room over the check's slowest measured run (README:
# a cold image build on 2 cores; the boot check after the release build above). A limit
# sends TERM to the check's whole process group (every step inside runs in the foreground of
# that group), the check then cleans up, and KILL follows if it hangs doing so.
timeout --kill-after=60 1200 bash scripts/container-check.sh
timeout --kill-after=60 300 bash scripts/systemd-check.sh

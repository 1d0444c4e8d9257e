#!/usr/bin/env bash
# Installs every build and test dependency from Debian's archive. Idempotent and quiet:
# packages already present are skipped, and the package lists are refreshed only when a
# missing package has no candidate in them (a fresh machine has none) or fetching it fails.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libasio-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libfmt-dev libspdlog-dev
  libutf8proc-dev libzip-dev libbrotli-dev zlib1g-dev libc-ares-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev libnice-dev
  clang libclang-rt-14-dev clang-16 libclang-rt-16-dev
  curl tmux zip unzip procps iproute2 bash-completion python3 zsh fish
  lintian
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev dpkg-dev wine64
)

# The container image and boot-start checks (scripts/container-check.sh,
# scripts/systemd-check.sh), one set each and installed apart: a machine whose archive lacks
# one set still runs the other check, and a check whose set is missing says it was skipped
# (the sets are at the end).

sudo_cmd=""
[ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
export DEBIAN_FRONTEND=noninteractive

not_installed() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}
# The package lists are refreshed at most once a run, and only when a missing package has no
# candidate in them or its install fails (lists older than the mirror); a package the archive
# does not have costs one refresh, not one per set.
refreshed=0
refresh() { [ "$refreshed" -eq 1 ] || { $sudo_cmd apt-get update -qq; refreshed=1; }; }
apt_install() {  # packages...
  local p
  for p in "$@"; do
    apt-cache policy "$p" 2>/dev/null | grep -q 'Candidate: [^(]' || { refresh; break; }
  done
  $sudo_cmd apt-get install -y -qq --no-install-recommends "$@" >/dev/null && return 0
  [ "$refreshed" -eq 0 ] || return 1
  refresh
  $sudo_cmd apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

optional() {  # check packages...
  local check="$1"
  shift
  mapfile -t missing < <(not_installed "$@")
  if [ ${#missing[@]} -gt 0 ] && ! apt_install "${missing[@]}" 2>/dev/null; then
    echo "note: could not install ${missing[*]}; $check will be skipped" >&2
  fi
}

mapfile -t missing < <(not_installed "${packages[@]}")
[ ${#missing[@]} -eq 0 ] || apt_install "${missing[@]}"
optional scripts/container-check.sh podman runc containernetworking-plugins debootstrap
optional scripts/systemd-check.sh systemd-container debootstrap

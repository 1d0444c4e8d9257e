#!/usr/bin/env bash
# Installs every build and test dependency from Debian's archive. Idempotent and quiet:
# packages already present are skipped, and the package lists are refreshed only when
# something is missing (a fresh machine has none).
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
# scripts/systemd-check.sh): a machine whose archive lacks them still runs everything else,
# and those checks then say they were skipped.
optional=(podman runc containernetworking-plugins debootstrap systemd-container)

not_installed() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}
mapfile -t missing < <(not_installed "${packages[@]}")
mapfile -t missing_optional < <(not_installed "${optional[@]}")

if [ ${#missing[@]} -gt 0 ] || [ ${#missing_optional[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq
  [ ${#missing[@]} -eq 0 ] || $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  if [ ${#missing_optional[@]} -gt 0 ] &&
    ! $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing_optional[@]}" >/dev/null 2>&1; then
    echo "note: could not install ${missing_optional[*]}; the container and systemd checks will be skipped" >&2
  fi
fi

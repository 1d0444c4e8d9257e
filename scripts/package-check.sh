#!/usr/bin/env bash
# Checks the release end to end: builds it (scripts/release.sh) with a test version and again
# to compare the files byte for byte, lints the Debian package, installs it, runs the installed
# program, its manual page and shell completions and its update path, removes it again, and
# lets a copy of an older release's vdft update itself to the newer release served by the
# simulator. Every step has a time limit.
#
# Usage: scripts/package-check.sh
# Environment: VDFT_SIM_BIN   the simulator (default build/vdft-sim, built when missing)
#              KEEP=1         keep the work directory
#              PACKAGE_CHECK_WINDOWS=1  include the Windows archive (its cross build is long
#                             the first time; scripts/windows-check.sh covers that code)
set -euo pipefail

# The simulator and the daemons get a loopback of their own where the system allows it, so
# they cannot meet a running demo or test; nothing here needs the outside network.
if [[ -z "${VDFT_PACKAGE_CHECK_ISOLATED:-}" ]] && command -v unshare >/dev/null && unshare -n true 2>/dev/null; then
  export VDFT_PACKAGE_CHECK_ISOLATED=1
  exec unshare -n bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi

root="$(cd "$(dirname "$0")/.." && pwd)"
deb="" zip="" api=""
cd "$root"
old_version="0.0.90"
new_version="0.0.91"
work="$(mktemp -d /tmp/vdft-package-check.XXXXXX)"
sim_pid=""
installed_here=0

cleanup() {
  local rc=$?
  if [[ -n "$sim_pid" ]]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  if [[ "$installed_here" == 1 ]]; then as_root dpkg -r vdft >/dev/null 2>&1 || true; fi
  if [[ "${KEEP:-}" == 1 || $rc -ne 0 ]]; then echo "package-check: work directory kept: $work" >&2; else rm -rf "$work"; fi
  exit $rc
}
trap cleanup EXIT

as_root() { if [[ "$(id -u)" -eq 0 ]]; then "$@"; else sudo "$@"; fi; }
die() { echo "package-check: FAILED: $*" >&2; exit 1; }
# step <seconds> <name> <function> [args...]: runs one of this script's functions in a child
# shell under a time limit and reports its time. The functions and the variables they read
# are exported for it.
step() {
  local limit="$1" name="$2" start rc=0
  shift 2
  start="$(date +%s%N)"
  export -f "$1" die contains release simenv admin as_root
  export root work quiet_home new_version old_version deb zip api PACKAGE_CHECK_WINDOWS
  timeout --kill-after=10 "$limit" bash -euo pipefail -c '"$@"' step "$@" || rc=$?
  if [[ $rc -ne 0 ]]; then
    [[ $rc -eq 124 ]] && die "$name: took longer than ${limit}s"
    die "$name (exit $rc)"
  fi
  local ms=$((($(date +%s%N) - start) / 1000000))
  printf 'package-check: %-46s %4d.%01ds\n' "$name" $((ms / 1000)) $((ms % 1000 / 100))
}
# vdft against the simulator (service and download host), and its admin interface.
simenv() { env VDFT_DEV=1 VDFT_API_BASE="$api" VDFT_DOWNLOAD_HOST="$api" "$@"; }
admin() { curl -fsS -m 10 -X POST -H 'Content-Type: application/json' -d "$2" "$api/_admin$1" >/dev/null; }
contains() { grep -qF -- "$2" <<<"$1" || die "$3: expected '$2' in:"$'\n'"$1"; }

# A home whose update-check stamp is fresh: the program makes no release check there.
quiet_home="$work/home-quiet"
mkdir -p -m 700 "$quiet_home/.veldrift"
printf '%s' "$(date +%s)" >"$quiet_home/.veldrift/last_update_check"

release() {  # version, dist directory
  VDFT_RELEASE_WINDOWS="${PACKAGE_CHECK_WINDOWS:-0}" VDFT_DIST="$2" bash scripts/release.sh "$1" >"$work/release-$1-$(basename "$2").log" 2>&1 ||
    { cat "$work/release-$1-$(basename "$2").log" >&2; return 1; }
}

# --- Build and reproducibility ----------------------------------------------------------
refuses_bad_versions() {
  local v
  for v in "" "dev" "v1.2.3" "1.2.3-rc1" "1.2 3" "../1.2.3" "1.4.0+" "1..2" "$(printf "%065d" 1)"; do
    if bash scripts/release.sh "$v" >/dev/null 2>&1; then echo "release.sh accepted '$v'" >&2; return 1; fi
  done
}
step 30 "release.sh refuses unusable versions" refuses_bad_versions
step 1800 "release build $new_version" release "$new_version" "$work/dist"
# Again: by default with the final links, the embedded bundle and the generated files made
# anew; with FRESH_BUILD=1 from scratch in another directory without the compiler cache (a
# few minutes more), which also shows that no build path reaches the program.
if [[ "${FRESH_BUILD:-}" == 1 ]]; then
  export VDFT_RELEASE_BUILD_AGAIN="$work/build-again"
  release_again() { CCACHE_DISABLE=1 VDFT_RELEASE_BUILD="$VDFT_RELEASE_BUILD_AGAIN" release "$@"; }
else
  rm -f build-release/vdft build-release/vdft-private-standin build-release/generated/vdft-private-standin.stripped
  rm -rf build-release/package-files
  release_again() { release "$@"; }
fi
export -f release_again
step 3600 "release build $new_version again" release_again "$new_version" "$work/dist-again"
compare() {
  local f
  for f in "$work/dist"/*; do
    cmp "$f" "$work/dist-again/$(basename "$f")" || { echo "not reproducible: $(basename "$f")" >&2; return 1; }
  done
  diff <(ls "$work/dist") <(ls "$work/dist-again")
}
step 60 "reproducible (byte-identical files)" compare
deb="$work/dist/vdft_${new_version}_amd64.deb"
zip="$work/dist/vdft-${new_version}-linux-amd64.zip"
checksums_listed() {
  (cd "$work/dist" && sha256sum --check --strict --quiet checksums.txt) &&
    grep -q "  vdft-${new_version}-linux-amd64.zip\$" "$work/dist/checksums.txt" &&
    grep -q "  vdft_${new_version}_amd64.deb\$" "$work/dist/checksums.txt"
}
step 30 "checksums.txt lists and matches the files" checksums_listed
zip_holds_vdft() { [[ "$(unzip -Z1 "$zip")" == "vdft" ]]; }
step 30 "archive holds vdft" zip_holds_vdft

# --- The Debian package -----------------------------------------------------------------
lint() {
  local out
  # Tags go to standard output; the warning about running as root (CI does) is left out.
  out="$(lintian --fail-on error "$deb" 2> >(grep -v 'running with root privileges' >&2))" ||
    { echo "$out" >&2; return 1; }
  [[ -z "$out" ]] || echo "$out" | sed 's/^/  lintian: /'
}
step 300 "lintian (no errors)" lint

if dpkg-query -W -f='${Status}' vdft 2>/dev/null | grep -q "install ok installed"; then
  die "a vdft package is installed on this machine already; remove it first (dpkg -r vdft)"
fi
install_deb() { as_root dpkg -i "$deb" >/dev/null; }
step 120 "dpkg -i" install_deb
installed_here=1

installed_version() {
  local out
  out="$(HOME="$quiet_home" /usr/bin/vdft version)"
  [[ "$(head -n 1 <<<"$out")" == "vdft v$new_version" ]] || { echo "got: $out" >&2; return 1; }
}
step 30 "/usr/bin/vdft version" installed_version

bash_completion() {
  local out
  out="$(bash -c 'source /usr/share/bash-completion/completions/vdft
    COMP_WORDS=(vdft con); COMP_CWORD=1; _vdft; echo "${COMPREPLY[*]}"')"
  [[ "$out" == "config connect" ]] || { echo "completed 'vdft con' to '$out'" >&2; return 1; }
  # bash-completion finds the file on its own when vdft is first completed.
  out="$(bash -c 'source /usr/share/bash-completion/bash_completion; __load_completion vdft; complete -p vdft')"
  [[ "$out" == "complete -F _vdft vdft" ]] || { echo "lazy loading gave '$out'" >&2; return 1; }
}
step 30 "bash completion" bash_completion
zsh_completion() {
  local out
  out="$(zsh -fc 'fpath=(/usr/share/zsh/vendor-completions $fpath); autoload -Uz compinit; compinit -u -D; print -r -- $_comps[vdft]')"
  [[ "$out" == "_vdft" ]] || { echo "zsh maps vdft to '$out'" >&2; return 1; }
}
command -v zsh >/dev/null && step 30 "zsh completion" zsh_completion
fish_completion() {
  local out
  out="$(HOME="$quiet_home" fish -c 'complete -C "vdft con"')"
  grep -q "^connect"$'\t' <<<"$out" && grep -q "^config"$'\t' <<<"$out" || { echo "fish offered: $out" >&2; return 1; }
}
command -v fish >/dev/null && step 30 "fish completion" fish_completion

manual_page() {
  local text
  text="$(zcat /usr/share/man/man1/vdft.1.gz)"
  grep -q '^\.TH VDFT 1 ' <<<"$text" && grep -q '^\.SS connect$' <<<"$text" && grep -q '^\.SS update$' <<<"$text"
  if command -v man >/dev/null; then
    MANWIDTH=80 man -l /usr/share/man/man1/vdft.1.gz 2>&1 | grep -q "Download, verify, and install the latest vdft release"
  fi
}
step 30 "manual page" manual_page

# --- Updates: the simulator as service and download host ---------------------------------
sim_bin="${VDFT_SIM_BIN:-$root/build/vdft-sim}"
if [[ ! -x "$sim_bin" ]]; then
  build_sim() {
    [[ -f build/CMakeCache.txt ]] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build build -j "${JOBS:-4}" --target vdft-sim >/dev/null
  }
  step 1800 "build vdft-sim" build_sim
fi
start_sim() {
  "$sim_bin" --relay 127.0.77.2 --ready-file "$work/sim-ready.json" >"$work/sim.log" 2>&1 &
  sim_pid=$!
  local i
  for i in $(seq 1 200); do
    [[ -s "$work/sim-ready.json" ]] && break
    kill -0 "$sim_pid" 2>/dev/null || { cat "$work/sim.log" >&2; return 1; }
    sleep 0.05
  done
  api="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["api"])' "$work/sim-ready.json")"
}
start_sim
[[ -n "${api:-}" ]] || die "the simulator did not start"
publish() {  # dist directory: its archive and checksum list become the download host's
  local f
  for f in "$1"/vdft-*-linux-amd64.zip "$1/checksums.txt"; do
    admin /downloads "{\"name\": \"$(basename "$f")\", \"path\": \"$f\"}"
  done
}

step 1800 "release build $old_version" release "$old_version" "$work/dist-old"
publish "$work/dist"
admin /settings "{\"cli_version\": \"$new_version\"}"

packaged_update() {
  local before out
  before="$(sha256sum </usr/bin/vdft)"
  out="$(HOME="$quiet_home" simenv /usr/bin/vdft update 2>&1)" || { echo "$out" >&2; return 1; }
  contains "$out" "This vdft was installed by the package manager (apt), so it does not replace itself." "vdft update"
  contains "$out" "sudo apt update && sudo apt install --only-upgrade vdft" "vdft update"
  [[ "$(sha256sum </usr/bin/vdft)" == "$before" ]] || { echo "/usr/bin/vdft was changed" >&2; return 1; }
}
# The installed package is the newer release: advertise one newer still.
admin /settings "{\"cli_version\": \"0.0.99\"}"
step 60 "packaged vdft update names apt" packaged_update
packaged_notice() {
  local home="$work/home-notice" out
  mkdir -p -m 700 "$home"
  # The notice is for a person: it appears only when standard error is a terminal, so the
  # command runs on one (script(1) gives it a pseudo-terminal).
  out="$(HOME="$home" VDFT_DEV=1 VDFT_API_BASE="$api" VDFT_DOWNLOAD_HOST="$api" \
    script -qec "/usr/bin/vdft version" /dev/null </dev/null 2>&1 | tr -d '\r')"
  contains "$out" "Run 'sudo apt update && sudo apt install --only-upgrade vdft' to update." "update notice"
}
step 60 "packaged update notice names apt" packaged_notice
packaged_daemon() {
  local home="$work/home-daemon" log="$work/packaged-daemon.log" line pid i
  line="auto-update: off, the package manager (apt) owns this vdft; update with 'sudo apt update && sudo apt install --only-upgrade vdft'"
  mkdir -p -m 700 "$home"
  # Started directly, not through a shell function, so that $! is the daemon itself.
  HOME="$home" VDFT_DEV=1 VDFT_API_BASE="$api" VDFT_DOWNLOAD_HOST="$api" /usr/bin/vdft daemon >"$log" 2>&1 &
  pid=$!
  for i in $(seq 1 100); do
    grep -qF "$line" "$log" && break
    sleep 0.1
  done
  kill -TERM "$pid"
  wait "$pid" || true
  grep -qF "$line" "$log" || { cat "$log" >&2; return 1; }
}
step 60 "packaged daemon skips self-update" packaged_daemon
admin /settings "{\"cli_version\": \"$new_version\"}"

remove_deb() {
  as_root dpkg -r vdft >/dev/null
  [[ ! -e /usr/bin/vdft && ! -e /usr/lib/vdft/packaged && ! -e /usr/share/man/man1/vdft.1.gz ]]
}
step 120 "dpkg -r" remove_deb
installed_here=0

self_update() {
  local bin="$work/unpacked" home="$work/home-update" out
  mkdir -p "$bin" && mkdir -p -m 700 "$home"
  unzip -q -o "$work/dist-old/vdft-${old_version}-linux-amd64.zip" -d "$bin"
  [[ "$(HOME="$quiet_home" "$bin/vdft" version | head -n 1)" == "vdft v$old_version" ]]
  out="$(HOME="$home" simenv "$bin/vdft" update 2>&1)" || { echo "$out" >&2; return 1; }
  contains "$out" "Update available: v$old_version → v$new_version" "self-update"
  contains "$out" "Verifying checksum... ✓" "self-update"
  contains "$out" "Updated to vdft v$new_version" "self-update"
  [[ "$(HOME="$quiet_home" "$bin/vdft" version | head -n 1)" == "vdft v$new_version" ]]
  # The very file of the newer archive.
  [[ "$(sha256sum <"$bin/vdft")" == "$(unzip -p "$zip" vdft | sha256sum)" ]]
  [[ ! -e "$bin/vdft.old" ]]
}
step 120 "archive vdft $old_version updates to $new_version" self_update

echo "package-check: all checks passed"

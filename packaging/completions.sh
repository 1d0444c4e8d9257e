#!/bin/sh
# Writes the bash, zsh and fish completion scripts that `vdft completion` prints.
# Usage: completions.sh <vdft executable> <output directory>
set -eu
exe=$1
out=$2
mkdir -p "$out"
# A private home whose update-check stamp is fresh: a versioned vdft then makes no
# release check (and prints no notice) while it prints the scripts.
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/.veldrift"
printf '%s' "$(date +%s)" >"$home/.veldrift/last_update_check"
run() { env -u VDFT_DEV HOME="$home" "$exe" completion "$1" >"$2"; }
run bash "$out/vdft.bash"
run zsh "$out/_vdft"
run fish "$out/vdft.fish"

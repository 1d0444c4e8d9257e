#!/usr/bin/env bash
# Checks the Containerfile's steps without a container engine: the packages its build stage
# installs exist, the source it copies (minus .containerignore) builds with its release
# command in a clean directory without git history, the package it installs is installable
# here, and its command (`vdft daemon`, VDFT_CONTAINER set) runs as an unprivileged user
# with the configuration directory in a separate "volume" directory, in a private network
# namespace. Needs root (for the user switch and the namespace). Every step is bounded.
#
# Usage: scripts/container-check.sh
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
recipe="$root/Containerfile"
clean="$(mktemp -d /tmp/vdft-container-check.XXXXXX)"
trap 'rm -rf "$clean"' EXIT
die() { echo "container-check: FAILED: $*" >&2; exit 1; }
ok() { echo "container-check: $*"; }
[[ "$(id -u)" -eq 0 ]] || die "run as root: the check switches to an unprivileged user"

# The recipe with its line continuations joined.
joined="$(sed -e ':a' -e '/\\$/N; s/\\\n//; ta' "$recipe")"

# 1. The build stage's packages exist in the distribution.
build_stage="$(awk '/^FROM .* AS build/ {on=1; next} /^FROM / {on=0} on' <<<"$joined")"
packages="$(grep -m1 'apt-get install' <<<"$build_stage" | sed 's/.*--no-install-recommends//')"
[[ -n "$packages" ]] || die "no package list in the build stage"
for p in $packages; do
  timeout 30 apt-cache show "$p" >/dev/null 2>&1 || die "the build stage installs '$p', which Debian does not have"
done
ok "build stage: $(wc -w <<<"$packages") packages exist"

# 2. COPY . . without what .containerignore leaves out, into a clean directory.
excludes=()
while read -r pattern; do
  [[ -z "$pattern" || "$pattern" == \#* ]] || excludes+=("--exclude=./$pattern")
done <"$root/.containerignore"
mkdir -p "$clean/src"
tar -c "${excludes[@]}" . | tar -x -C "$clean/src"
[[ ! -e "$clean/src/.git" ]] || die ".git was copied"

# 3. The release command exactly as the recipe runs it, with its absolute paths moved here.
release_cmd="$(grep -m1 'scripts/release.sh' <<<"$build_stage" | sed 's/^RUN //')"
release_cmd="${release_cmd//=\/build/=$clean/build}"
release_cmd="${release_cmd//=\/dist/=$clean/dist}"
start=$(date +%s)
(cd "$clean/src" && VDFT_VERSION=0.0.0 SOURCE_DATE_EPOCH=1 timeout 1800 bash -c "$release_cmd") \
  >"$clean/release.log" 2>&1 || { tail -20 "$clean/release.log" >&2; die "the release command failed"; }
deb="$(ls "$clean"/dist/vdft_*_amd64.deb)"
ok "release command in a clean tree: $(basename "$deb") in $(($(date +%s) - start))s"

# 4. The runtime stage's install: the package's dependencies resolve here.
timeout 120 apt-get install -s --no-install-recommends ca-certificates "$deb" >"$clean/apt.log" 2>&1 ||
  { cat "$clean/apt.log" >&2; die "apt cannot install the package"; }
ok "runtime stage: the package installs (simulated)"

# 5. The image's command as an unprivileged user, configuration in the volume.
for line in "ENV VDFT_CONTAINER=1 HOME=/home/vdft" 'VOLUME ["/home/vdft/.veldrift"]' "USER vdft" \
  'ENTRYPOINT ["vdft"]' 'CMD ["daemon"]'; do
  grep -qxF "$line" "$recipe" || die "the recipe no longer has: $line (update this check)"
done
rootfs="$clean/rootfs"
dpkg-deb -x "$deb" "$rootfs"
home="$clean/home"
install -d -m 0755 "$home"
install -d -m 0700 -o nobody -g nogroup "$home/.veldrift"
chmod 0755 "$clean"
as_user() { setpriv --reuid=nobody --regid=nogroup --clear-groups env -i PATH=/usr/bin:/bin VDFT_CONTAINER=1 HOME="$home" "$@"; }
exec_as_user() { exec setpriv --reuid=nobody --regid=nogroup --clear-groups env -i PATH=/usr/bin:/bin VDFT_CONTAINER=1 HOME="$home" "$@"; }
export -f as_user exec_as_user
export rootfs home
timeout 60 unshare -n bash -euo pipefail -c '
  ip link set lo up
  # exec: $! is then the daemon itself, not a subshell around it.
  (exec_as_user "$rootfs/usr/bin/vdft" daemon >"$home/daemon.out" 2>&1) &
  pid=$!
  for i in $(seq 1 100); do
    as_user "$rootfs/usr/bin/vdft" daemon health >/dev/null 2>&1 && break
    kill -0 $pid 2>/dev/null || { cat "$home/daemon.out" >&2; exit 1; }
    sleep 0.1
  done
  as_user "$rootfs/usr/bin/vdft" daemon health >/dev/null
  [ "$(stat -c %U "$home/.veldrift/daemon.json")" = nobody ]
  [ "$(ps -o user= -p $pid)" = nobody ]
  # Container mode: no self-update, no service management.
  out="$(as_user "$rootfs/usr/bin/vdft" update 2>&1 || true)"
  case "$out" in *"container images are immutable"*) ;; *) echo "update said: $out" >&2; exit 1 ;; esac
  kill -TERM $pid
  for i in $(seq 1 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  ! kill -0 $pid 2>/dev/null
  grep -q "vdft daemon stopped" "$home/daemon.out"
' || die "the image command did not run as expected (log: $(cat "$home/daemon.out" 2>/dev/null | tail -5))"
ok "image command: 'vdft daemon' ran as nobody with its configuration in the volume, and stopped on SIGTERM"
ok "all steps passed (no container engine was used)"

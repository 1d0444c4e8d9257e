# shellcheck shell=bash
# Shared by scripts/container-check.sh and scripts/systemd-check.sh (sourced, not run): a
# Debian root made with debootstrap from the machine's own mirror and cached in the user's
# cache folder, so no image registry is needed, and podman with its storage in one directory
# that the checks clean up.
#
# Environment: VDFT_CONTAINER_CACHE  where the base roots are kept
#                                    (default ~/.cache/vdft-container)
#              VDFT_DEBIAN_RELEASE   the Debian release of the roots (default bookworm)

container_cache="${VDFT_CONTAINER_CACHE:-$HOME/.cache/vdft-container}"
debian_release="${VDFT_DEBIAN_RELEASE:-bookworm}"

# The machine's Debian mirror for the release, read from its apt sources: the deb822 file
# first, then the one-line form. Nothing of it is written into the project.
apt_mirror() {
  local f uri
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -r "$f" ]] || continue
    # deb822 stanzas: the URIs of a stanza whose Suites name the release itself.
    uri="$(awk -v rel="$debian_release" '
      /^[[:space:]]*$/ { if (ok && u != "") { print u; exit } ok = 0; u = ""; next }
      /^URIs:/ { u = $2 }
      /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == rel) ok = 1 }
      END { if (ok && u != "") print u }' "$f" | head -n 1)"
    [[ -n "$uri" ]] && { echo "$uri"; return 0; }
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -r "$f" ]] || continue
    uri="$(awk -v rel="$debian_release" '$1 == "deb" { for (i = 2; i < NF; i++) if ($i !~ /^\[/ && $(i + 1) == rel) { print $i; exit } }' "$f")"
    [[ -n "$uri" ]] && { echo "$uri"; return 0; }
  done
  return 1
}

# Whether this machine can make and run the roots at all; prints why not.
container_tools_missing() {
  local t
  [[ "$(id -u)" -eq 0 ]] || { echo "needs root (debootstrap, containers)"; return 0; }
  for t in "$@"; do
    command -v "$t" >/dev/null || { echo "no $t on this machine"; return 0; }
  done
  unshare -U true 2>/dev/null || { echo "no user namespaces on this machine"; return 0; }
  apt_mirror >/dev/null || { echo "no Debian $debian_release mirror in the apt sources"; return 0; }
  return 1
}

# base_root NAME [PACKAGE...]: prints the path of the cached root NAME, made when missing as
# a minbase root with the packages added. The root gets the machine's apt sources and
# configuration so that package installs inside it reach the same mirror.
base_root() {
  local name="$1" dir tmp include=()
  shift
  dir="$container_cache/$debian_release-$name"
  if [[ ! -e "$dir/.complete" ]]; then
    mkdir -p "$container_cache"
    tmp="$(mktemp -d "$container_cache/.make-$name.XXXXXX")"
    (($# == 0)) || include=("--include=$(IFS=,; echo "$*")")
    if ! timeout 900 debootstrap --variant=minbase "${include[@]}" "$debian_release" "$tmp/root" "$(apt_mirror)" \
      >"$tmp/debootstrap.log" 2>&1; then
      tail -20 "$tmp/debootstrap.log" >&2
      rm -rf "$tmp"
      return 1
    fi
    # The machine's sources replace the one line debootstrap wrote, which would repeat them.
    rm -f "$tmp/root/etc/apt/sources.list"
    local d
    for d in sources.list sources.list.d apt.conf.d auth.conf.d preferences.d trusted.gpg.d keyrings trusted.gpg; do
      [[ -e "/etc/apt/$d" ]] && cp -a "/etc/apt/$d" "$tmp/root/etc/apt/"
    done
    # No package lists or downloaded packages in the cache: RUN steps fetch their own.
    rm -rf "$tmp/root/var/lib/apt/lists/"* "$tmp/root/var/cache/apt/archives/"*.deb
    rm -rf "$dir"
    mv "$tmp/root" "$dir"
    touch "$dir/.complete"
    rm -rf "$tmp"
  fi
  echo "$dir"
}

# podman with everything it keeps (images, containers, volumes, build caches) under one
# directory, and the settings these machines need: runc (Debian's crun refuses a hybrid
# cgroup layout), cgroupfs and file events (no systemd on the host).
podman_dir="${VDFT_PODMAN_DIR:-$HOME/.cache/vdft-podman}"
podman_args=(--root "$podman_dir/storage" --runroot "$podman_dir/runroot" --storage-driver=overlay
  --runtime=runc --cgroup-manager=cgroupfs --events-backend=file --tmpdir "$podman_dir/libpod-tmp")
pm() { TMPDIR="$podman_dir/tmp" podman "${podman_args[@]}" "$@"; }
# pmt SECONDS ARGS...: the same under a time limit.
pmt() { TMPDIR="$podman_dir/tmp" timeout --kill-after=10 "$1" podman "${podman_args[@]}" "${@:2}"; }
# The limits root may not raise beyond the defaults podman would ask for.
# shellcheck disable=SC2034  # used by the scripts that source this one
podman_limits=(--ulimit nofile=20000:20000 --ulimit nproc=32768:32768)

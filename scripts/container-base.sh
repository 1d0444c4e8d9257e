# shellcheck shell=bash
# Shared by scripts/container-check.sh and scripts/systemd-check.sh (sourced, not run): a
# Debian root made with debootstrap from the machine's own mirror and cached in the user's
# cache folder, so no image registry is needed; per-run work directories that a later run
# sweeps away once their owner is gone; and podman with everything of one run under that
# run's directory (only the build's compiler cache is shared between runs).
#
# Environment: VDFT_CONTAINER_CACHE  where the base roots are kept
#                                    (default ~/.cache/vdft-container)
#              VDFT_PODMAN_DIR       podman's runs and build cache (default ~/.cache/vdft-podman)
#              VDFT_DEBIAN_RELEASE   the Debian release of the roots (default bookworm)

# A time limit or Ctrl+C runs a check's clean-up inside whatever command it interrupted,
# with that command's redirections (often into a log): the clean-up reports through copies
# of the script's own output, which no podman (and its long-lived conmon) inherits.
exec {report_out}>&1 {report_err}>&2
report_as_started() { exec 1>&"$report_out" 2>&"$report_err"; }

container_cache="${VDFT_CONTAINER_CACHE:-$HOME/.cache/vdft-container}"
podman_dir="${VDFT_PODMAN_DIR:-$HOME/.cache/vdft-podman}"
debian_release="${VDFT_DEBIAN_RELEASE:-bookworm}"
# Bumped when what a cached root holds changes: an older root is made again.
root_format=2

# The URI and Signed-By of the machine's binary ("deb") source for one suite, as
# "URI<TAB>KEYRING" (KEYRING may be empty): the deb822 files first, then the one-line form.
# Nothing of it is written into the project.
apt_source() {  # suite
  local f line
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -r "$f" ]] || continue
    line="$(awk -v suite="$1" '
      function flush() { if (ok && deb && u != "") { print u "\t" k; found = 1; exit } ok = 0; deb = 0; u = ""; k = "" }
      /^[[:space:]]*$/ { flush(); next }
      /^Types:/ { for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1 }
      /^URIs:/ { u = $2 }
      /^Signed-By:/ { k = $2 }
      /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == suite) ok = 1 }
      END { if (!found) flush() }' "$f" | head -n 1)"
    [[ -n "$line" ]] && { echo "$line"; return 0; }
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -r "$f" ]] || continue
    line="$(awk -v suite="$1" '$1 == "deb" { k = ""; for (i = 2; i < NF; i++) { if ($i ~ /^\[/) { if (match($0, /signed-by=[^] ]+/)) k = substr($0, RSTART + 10, RLENGTH - 10); continue } if ($(i + 1) == suite) { print $i "\t" k; exit } } }' "$f")"
    [[ -n "$line" ]] && { echo "$line"; return 0; }
  done
  return 1
}
apt_mirror() { local s; s="$(apt_source "$debian_release")" || return 1; echo "${s%%$'\t'*}"; }

# Whether this machine has what the checks need at all; prints why not. Whether its engine
# can really run a container is probed once the root exists (podman_probe, nspawn_probe).
container_tools_missing() {
  local t
  [[ "$(id -u)" -eq 0 ]] || { echo "needs root (debootstrap, containers)"; return 0; }
  for t in flock "$@"; do
    command -v "$t" >/dev/null || { echo "no $t on this machine"; return 0; }
  done
  apt_mirror >/dev/null || { echo "no Debian $debian_release mirror in the apt sources"; return 0; }
  return 1
}

# with_lock COMMAND...: runs the command holding the cache's lock, which guards making a root
# and sweeping stale runs against a run of either check started at the same time.
with_lock() {
  mkdir -p "$container_cache"
  (
    flock -w 1800 9 || { echo "the lock $container_cache/.lock stayed busy for 30 minutes" >&2; exit 1; }
    "$@"
  ) 9>"$container_cache/.lock"
}

# A run's work directory records its owner as "<pid> <start time>", so a later run can tell
# one whose script is gone (killed, or its machine rebooted) from one still running.
new_run_dir() {  # parent prefix
  local dir
  mkdir -p "$1"
  dir="$(mktemp -d "$1/$2.XXXXXX")"
  echo "$$ $(cut -d' ' -f22 "/proc/$$/stat")" >"$dir/.owner"
  echo "$dir"
}
run_dir_live() {  # dir
  local pid start
  read -r pid start 2>/dev/null <"$1/.owner" || return 1
  [[ -r "/proc/$pid/stat" && "$(cut -d' ' -f22 "/proc/$pid/stat" 2>/dev/null)" == "$start" ]]
}
# Removes a directory a dead run left: first the processes whose root lies inside it (a
# container or booted machine the run did not stop), then what is mounted inside it.
remove_run_dir() {  # dir
  local dir p r m
  dir="$(realpath -m "$1")"
  for p in /proc/[0-9]*; do
    r="$(readlink "$p/root" 2>/dev/null)" || continue
    [[ "$r" == "$dir"/* ]] && kill -KILL "${p#/proc/}" 2>/dev/null
  done
  awk -v d="$dir/" 'index($5, d) == 1 { print $5 }' /proc/self/mountinfo | sort -r |
    while read -r m; do umount -l "$m" 2>/dev/null || true; done
  rm -rf "$dir"
}
# Under the lock: what dead runs of either check left (their logs included), half-made
# roots, and network namespaces of runs that are gone (with the simulators inside them).
sweep_stale() {
  local d n
  for d in "$container_cache"/run.* "$podman_dir"/work.*; do
    [[ -d "$d" ]] && ! run_dir_live "$d" && remove_run_dir "$d"
  done
  rm -rf "$container_cache"/.make-*
  # Left by the layout before per-run podman storage: its compiler cache is kept.
  if [[ -d "$podman_dir/tmp/buildah-cache" && ! -e "$podman_dir/buildah-cache" ]]; then
    mv "$podman_dir/tmp/buildah-cache" "$podman_dir/buildah-cache"
  fi
  for d in storage runroot libpod-tmp tmp; do [[ -e "$podman_dir/$d" ]] && remove_run_dir "$podman_dir/$d"; done
  for n in $(ip netns list 2>/dev/null | awk '$1 ~ /^vdft-check-/ { print $1 }'); do
    d="$podman_dir/work.${n#vdft-check-}"
    [[ -d "$d" ]] && run_dir_live "$d" && continue
    ip netns pids "$n" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
    ip netns del "$n" 2>/dev/null || true
  done
  return 0
}

# Writes the root's apt sources: the machine's Debian mirror for the release (and its
# -updates suite where the machine uses it) and its security suite, binary packages only,
# each with the keyring the machine checks it with. Of the machine's apt configuration only
# the proxy and Check-Valid-Until settings are taken, on purpose: no third-party sources,
# credentials or other settings reach a root or an image.
write_root_apt() {  # root
  local rootdir="$1" s uri key suites n=0
  rm -f "$rootdir/etc/apt/sources.list"
  : >"$rootdir/etc/apt/sources.list.d/debian.sources"
  for s in "$debian_release" "$debian_release-security"; do
    local src
    src="$(apt_source "$s")" || continue
    uri="${src%%$'\t'*}" key="${src#*$'\t'}"
    suites="$s"
    [[ "$s" == "$debian_release" ]] && apt_source "$debian_release-updates" >/dev/null && suites="$s $s-updates"
    {
      echo "Types: deb"
      echo "URIs: $uri"
      echo "Suites: $suites"
      echo "Components: main"
      if [[ -n "$key" && -f "$key" ]]; then
        # The root has the Debian keyrings of its own; any other is copied in beside them.
        if [[ ! -f "$rootdir$key" ]]; then
          n=$((n + 1))
          install -D -m 0644 "$key" "$rootdir/etc/apt/keyrings/mirror-$n.${key##*.}"
          key="/etc/apt/keyrings/mirror-$n.${key##*.}"
        fi
        echo "Signed-By: $key"
      fi
      echo
    } >>"$rootdir/etc/apt/sources.list.d/debian.sources"
  done
  apt-config dump | grep -Ei '^Acquire::((https?|ftp)::Proxy|Check-Valid-Until) ' \
    >"$rootdir/etc/apt/apt.conf.d/80machine" || rm -f "$rootdir/etc/apt/apt.conf.d/80machine"
}

# base_root NAME [PACKAGE...]: prints the path of the cached root NAME, made when missing (or
# of an older format) as a minbase root with the packages added. Takes the lock itself.
base_root() { with_lock base_root_locked "$@"; }
base_root_locked() {
  local name="$1" dir tmp include=()
  shift
  dir="$container_cache/$debian_release-$name"
  if [[ "$(cat "$dir/.complete" 2>/dev/null)" != "$root_format" ]]; then
    tmp="$(mktemp -d "$container_cache/.make-$name.XXXXXX")"
    (($# == 0)) || include=("--include=$(IFS=,; echo "$*")")
    if ! timeout --foreground 900 debootstrap --variant=minbase "${include[@]}" "$debian_release" "$tmp/root" "$(apt_mirror)" \
      >"$tmp/debootstrap.log" 2>&1; then
      tail -20 "$tmp/debootstrap.log" >&2
      rm -rf "$tmp"
      return 1
    fi
    write_root_apt "$tmp/root"
    # No package lists or downloaded packages in the cache: RUN steps fetch their own.
    rm -rf "$tmp/root/var/lib/apt/lists/"* "$tmp/root/var/cache/apt/archives/"*.deb
    rm -rf "$dir"
    mv "$tmp/root" "$dir"
    echo "$root_format" >"$dir/.complete"
    rm -rf "$tmp"
  fi
  echo "$dir"
}

# podman with everything of a run (images, containers, volumes, locks, events) under the
# run's directory $podman_run, so two runs never see each other's objects, and the settings
# these machines need: runc (Debian's crun refuses a hybrid cgroup layout), cgroupfs and file
# events (no systemd on the host). File locks: the default shared-memory segment is one for
# the whole machine, and a fresh podman root frees every lock in it.
podman_setup() {  # run directory
  podman_run="$1"
  mkdir -p "$podman_run/tmp" "$podman_run/libpod-tmp" "$podman_dir/buildah-cache"
  # The one thing shared between runs: the build's cache mounts (the compiler cache).
  ln -sfn "$podman_dir/buildah-cache" "$podman_run/tmp/buildah-cache"
  cat >"$podman_run/containers.conf" <<EOF
[engine]
lock_type = "file"
events_logger = "file"
events_logfile_path = "$podman_run/events.log"
EOF
  podman_args=(--root "$podman_run/storage" --runroot "$podman_run/runroot" --storage-driver=overlay
    --runtime=runc --cgroup-manager=cgroupfs --events-backend=file --tmpdir "$podman_run/libpod-tmp")
}
pm() {
  CONTAINERS_CONF="$podman_run/containers.conf" TMPDIR="$podman_run/tmp" podman "${podman_args[@]}" "$@" \
    {report_out}>&- {report_err}>&-
}
# pmt SECONDS ARGS...: the same under a time limit. --foreground keeps podman in the
# script's process group, so a time limit on the whole script reaches it too.
pmt() {
  CONTAINERS_CONF="$podman_run/containers.conf" TMPDIR="$podman_run/tmp" \
    timeout --foreground --kill-after=10 "$1" podman "${podman_args[@]}" "${@:2}" {report_out}>&- {report_err}>&-
}
# The limits root may not raise beyond the defaults podman would ask for.
# shellcheck disable=SC2034  # used by the scripts that source this one
podman_limits=(--ulimit nofile=20000:20000 --ulimit nproc=32768:32768)

# Whether podman can run a container of IMAGE here at all; prints why not.
podman_probe() {  # image
  local out
  out="$(pmt 60 run --rm --network=none "${podman_limits[@]}" "$1" true 2>&1)" && return 0
  echo "podman cannot run a container here: $(tail -n 1 <<<"$out")"
  return 1
}
# Whether systemd-nspawn can start a program in ROOT here; prints why not. Read-only: the
# cached root stays as it was; --keep-unit as for the checks' machines (no system bus to
# ask for a scope). nspawn warns at every exit that it leaves a propagation directory alone:
# that line is not the reason.
nspawn_probe() {  # root
  local out
  out="$(timeout --foreground --kill-after=10 60 systemd-nspawn -q -D "$1" --register=no --keep-unit --read-only true 2>&1)" && return 0
  echo "systemd-nspawn cannot run a container here: $(grep -v 'Attempted to remove disk file system' <<<"$out" | tail -n 1)"
  return 1
}

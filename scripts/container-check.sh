#!/usr/bin/env bash
# Builds the Containerfile with podman for real and runs the image: the base images are a
# Debian root made by debootstrap from the machine's own mirror (cached, no registry), the
# container gets a network namespace of its own shared with the service simulator only, and
# every step is bounded. Checks: the daemon runs as the image's unprivileged user in
# container mode, `vdft daemon health` and the image's HEALTHCHECK answer, the volume keeps
# the configuration across containers, `podman stop` ends the daemon cleanly within its
# grace period (also while a tunnel is still connecting), the restart policy brings a killed
# daemon back, a killed container's stale daemon.json does not block the next start, a configuration directory the user cannot
# write is refused with a clear reason, and the image holds nothing of the build stage.
#
# Where the machine cannot do this (not root, no podman or debootstrap, a podman that cannot
# run a container) it says so in one line and exits 0. Runs at once do not meet: each keeps
# its podman storage in a work directory of its own, which a later run removes once the run
# is gone; only the build's compiler cache is shared.
#
# Usage: scripts/container-check.sh
# Environment: VDFT_SIM_BIN  the simulator (default build/vdft-sim, built when missing)
#              KEEP=1        keep the work directory whole (its podman storage, the image,
#                            the logs); otherwise a failed run keeps only its logs
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
# shellcheck source=scripts/container-base.sh
source "$root/scripts/container-base.sh"
if why="$(container_tools_missing debootstrap podman runc ip python3 taskset)"; then
  echo "container-check: skipped: $why"
  exit 0
fi

image=localhost/vdft-check:latest
name=vdft-check
volume=vdft-check-config
with_lock sweep_stale
work="$(new_run_dir "$podman_dir" work)"
podman_setup "$work"
netns="vdft-check-${work##*.}"
sim_pid=""

cleanup() {
  local rc=$? f
  trap - TERM INT
  report_as_started
  [[ -z "$sim_pid" ]] || { kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; }
  ip netns pids "$netns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
  ip netns del "$netns" 2>/dev/null || true
  if [[ "${KEEP:-}" == 1 ]]; then
    echo "container-check: work directory kept: $work (the next run removes it)" >&2
  else
    pmt 60 rm -f -t 0 -a >/dev/null 2>&1 || true
    pmt 60 rmi -f -a >/dev/null 2>&1 || true
    if ((rc == 0)); then
      remove_run_dir "$work"
    else
      for f in "$work"/* "$work"/.[!.]*; do
        [[ -e "$f" && ! "$f" =~ \.(log|err)$ && "$f" != "$work/.owner" ]] && remove_run_dir "$f"
      done
      echo "container-check: logs kept: $work (the next run removes them)" >&2
    fi
  fi
  exit $rc
}
trap cleanup EXIT
trap 'exit 143' TERM INT  # a time limit or Ctrl+C still removes the containers
die() { echo "container-check: FAILED: $*" >&2; exit 1; }
ok() { echo "container-check: $*"; }
ms_since() { echo $((($(date +%s%N) - $1) / 1000000)); }
contains() { grep -qF -- "$2" <<<"$1" || die "$3: expected '$2' in:"$'\n'"$1"; }

# --- The images ---------------------------------------------------------------------------
start=$(date +%s%N)
base="$(base_root minbase)" || die "debootstrap failed"
# The names the Containerfile's FROM lines use, so the build pulls nothing. Read under the
# lock: a run of a newer script may be making the root again.
import_base() { tar -C "$base" --exclude=./.complete -c . | pmt 300 import - "$1"; }
for ref in $(sed -n 's/^FROM \([^ ]*\).*/\1/p' Containerfile | sort -u); do
  if ! with_lock import_base "$ref" >"$work/import.log" 2>&1; then
    echo "container-check: skipped: podman cannot import an image here: $(tail -n 1 "$work/import.log")"
    exit 0
  fi
done
# One cheap container first: a podman that is installed but cannot run one here is a
# machine that cannot run this check, not a failure of the image.
if ! why="$(podman_probe "$ref")"; then
  echo "container-check: skipped: $why"
  exit 0
fi
ok "base images from the cached $debian_release root, a first container run: $(($(ms_since "$start") / 1000))s"

# At most 4 compile jobs, as for every other build here: the recipe runs nproc jobs, and
# nproc counts the CPUs the build may use. The first four this script may run on, which need
# not start at 0.
allowed_cpus() {
  local r a b picked=()
  for r in $(taskset -pc $$ | sed 's/.*: //' | tr ',' ' '); do
    a="${r%-*}" b="${r#*-}"
    while ((a <= b && ${#picked[@]} < 4)); do picked+=("$a"); a=$((a + 1)); done
  done
  (IFS=,; echo "${picked[*]}")
}
cpus="${VDFT_CONTAINER_CPUS:-$(allowed_cpus)}"
start=$(date +%s%N)
pmt 900 build --pull=never --format docker --network=host --cpuset-cpus "$cpus" "${podman_limits[@]}" \
  --build-arg VDFT_VERSION=0.0.0 --build-arg SOURCE_DATE_EPOCH=1 -t "$image" -f Containerfile . \
  >"$work/build.log" 2>&1 || { tail -30 "$work/build.log" >&2; die "podman build"; }
grep -q "useradd warning\|groupadd warning" "$work/build.log" && die "the user's creation warned: $(grep 'add warning' "$work/build.log")"
ok "podman build on CPUs $cpus: $(($(ms_since "$start") / 1000))s, image $(($(pm image inspect --format '{{.Size}}' "$image") / 1000000)) MB"

# Nothing of the build stage in any layer of the image, not even one a later step deleted
# from the image's file system: each layer's file list, as the image is saved.
pmt 300 save --format docker-archive -o "$work/image.tar" "$image" >/dev/null 2>"$work/save.err" || { cat "$work/save.err" >&2; die "podman save"; }
layers="$(python3 - "$work/image.tar" <<'PY'
import sys, tarfile
found = []
with tarfile.open(sys.argv[1]) as image:
    layers = [m for m in image.getmembers() if m.isfile() and m.name.endswith(".tar")]
    for m in layers:
        with tarfile.open(fileobj=image.extractfile(m)) as layer:
            for n in layer.getnames():
                n = n.lstrip("./")
                if n.split("/")[0] in ("src", "build", "dist") or n.startswith("tmp/dist") or n.startswith("root/.cache"):
                    found.append(f"{m.name}: {n}")
print(len(layers))
print("\n".join(found[:20]))
PY
)"
rm -f "$work/image.tar"
((${layers%%$'\n'*} >= 2)) || die "the saved image has no layers to look at: $layers"
[[ "$layers" != *$'\n'?* ]] || die "build-stage files in the image's layers:"$'\n'"${layers#*$'\n'}"
ok "none of the image's ${layers%%$'\n'*} layers holds src/, build/, dist/, tmp/dist or root/.cache"

# Runs a command in a throw-away container of the image (no network, not the daemon).
in_image() { pmt 120 run --rm --network=none --no-healthcheck "${podman_limits[@]}" --entrypoint "$1" "$image" "${@:2}"; }

# Nothing of the build stage: no compiler or build tools, no sources, no build or package
# directories, no compiler cache.
leftovers="$(in_image sh -c 'for t in cc gcc g++ c++ cmake ninja ccache make ld as; do command -v $t; done
  for d in /src /build /dist /tmp/dist /root/.cache/ccache /usr/include/asio.hpp /usr/include/nlohmann; do [ -e $d ] && echo $d; done; true')"
[[ -z "$leftovers" ]] || die "the image holds build-stage content: $leftovers"
# The documented ids: user and group vdft, 10001 each, a home with the configuration folder.
ids="$(in_image id vdft)"
[[ "$ids" == "uid=10001(vdft) gid=10001(vdft) groups=10001(vdft)" ]] || die "the image's user: $ids"
[[ "$(in_image stat -c '%u:%g %a' /home/vdft/.veldrift)" == "10001:10001 700" ]] || die "the volume's folder in the image"
health_cmd="$(pm image inspect --format '{{json .HealthCheck}}' "$image")"
contains "$health_cmd" '"vdft","daemon","health"' "the image's HEALTHCHECK"
ok "image: no build-stage content, user vdft 10001:10001, HEALTHCHECK runs 'vdft daemon health'"

# --- The service simulator, in a network namespace the containers share ----------------------
sim_bin="${VDFT_SIM_BIN:-$root/build/vdft-sim}"
if [[ ! -x "$sim_bin" ]]; then
  [[ -f build/CMakeCache.txt ]] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  timeout --foreground 1800 cmake --build build -j "${JOBS:-4}" --target vdft-sim >/dev/null || die "build vdft-sim"
fi
ip netns add "$netns"
ip -n "$netns" link set lo up
ip netns exec "$netns" "$sim_bin" --relay 127.0.77.2 --ready-file "$work/sim-ready.json" >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 1 200); do
  [[ -s "$work/sim-ready.json" ]] && break
  kill -0 "$sim_pid" 2>/dev/null || { cat "$work/sim.log" >&2; die "the simulator ended"; }
  sleep 0.05
done
api="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["api"])' "$work/sim-ready.json")"
admin() { ip netns exec "$netns" curl -fsS -m 10 -X POST -H 'Content-Type: application/json' -d "$2" "$api/_admin$1" >/dev/null; }

# --- The daemon in a container ----------------------------------------------------------------
grace=10
# The daemon as the image runs it, talking to the simulator instead of the service. Without
# systemd on the host podman has no timer for the image's health check: it is run by hand.
run_daemon() {  # container name, volume, more podman run options...
  pmt 60 run -d --name "$1" --network "ns:/run/netns/$netns" "${podman_limits[@]}" --stop-timeout "$grace" \
    --health-interval=disable "${@:3}" \
    -e VDFT_DEV=1 -e VDFT_API_BASE="$api" -v "$2:/home/vdft/.veldrift" "$image" >/dev/null 2>"$work/run.err" ||
    { cat "$work/run.err" >&2; return 1; }
}
# Waits until `vdft daemon health` answers in the container; prints the milliseconds taken.
wait_healthy() {
  local t0
  t0=$(date +%s%N)
  for _ in $(seq 1 200); do
    if pmt 10 exec "$1" vdft daemon health >/dev/null 2>&1; then ms_since "$t0"; return 0; fi
    [[ "$(pm inspect --format '{{.State.Running}}' "$1")" == true ]] || break
    sleep 0.1
  done
  pm logs "$1" >&2 || true
  return 1
}
vx() { pmt 60 exec "$@"; }

pm volume create "$volume" >/dev/null
volume_dir="$(pm volume inspect --format '{{.Mountpoint}}' "$volume")"
run_daemon "$name" "$volume"
took="$(wait_healthy "$name")" || die "the daemon did not become healthy"
ok "vdft daemon health answered ${took} ms after podman run"

status="$(vx "$name" cat /proc/1/status)"
grep -qP '^Uid:\t10001\t' <<<"$status" && grep -qP '^Gid:\t10001\t' <<<"$status" || die "the daemon's ids: $(grep -P '^(Uid|Gid):' <<<"$status")"
[[ "$(vx "$name" cat /proc/1/cmdline | tr '\0' ' ')" == "vdft daemon " ]] || die "the container's process is not 'vdft daemon'"
[[ "$(vx "$name" printenv VDFT_CONTAINER)" == 1 ]] || die "VDFT_CONTAINER is not set"
# Container mode: the container defaults, no service management, no self-update.
[[ "$(vx "$name" vdft config get auto-update)" == off ]] || die "auto-update is not off in the container"
[[ "$(vx "$name" vdft config get notify)" == off ]] || die "notify is not off in the container"
out="$(vx "$name" vdft service enable 2>&1)" && die "service enable succeeded in a container"
contains "$out" "service management is unavailable in a container" "vdft service enable"
out="$(vx "$name" vdft update 2>&1)" || true
contains "$out" "container images are immutable" "vdft update"
[[ "$(stat -c '%u %a' "$volume_dir/daemon.json")" == "10001 600" ]] || die "daemon.json in the volume: $(stat -c '%u %a' "$volume_dir/daemon.json")"
ok "the daemon runs as 10001:10001 with VDFT_CONTAINER=1 (auto-update and notify off, no service, no update); daemon.json is in the volume"

pmt 60 healthcheck run "$name" >/dev/null || die "podman healthcheck run reported unhealthy"
[[ "$(pm inspect --format '{{.State.Health.Status}}' "$name")" == healthy ]] || die "health status: $(pm inspect --format '{{.State.Health.Status}}' "$name")"
ok "podman healthcheck run: healthy"

# Signed in: the credentials live in the volume and must survive every way a container ends.
out="$(vx "$name" vdft login 2>&1)" || die "vdft login: $out"
creds="$(sha256sum <"$volume_dir/credentials.json")"
logged_in() { vx "$1" vdft status --json | python3 -c 'import json,sys; sys.exit(0 if json.load(sys.stdin)["logged_in"] else 1)'; }
logged_in "$name" || die "not signed in after vdft login"

# podman stop while a tunnel is still connecting: the relay node refuses every hello, so the
# tunnel never gets past (re)connecting.
tunnel="Web demo"  # the simulator's default scenario, its account's first tunnel
tunnel_id="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["accounts"][0]["tunnels"][0])' "$work/sim-ready.json")"
admin "/tunnels/$tunnel_id/refuse-control" '{"times": 100000}'
out="$(vx "$name" vdft connect "$tunnel" --detach 2>&1)" || die "vdft connect --detach: $out"
session_state() { vx "$name" vdft ps --json | python3 -c 'import json,sys; print(" ".join(s["state"] for s in json.load(sys.stdin)["sessions"]))'; }
for _ in $(seq 1 100); do
  state="$(session_state)"
  [[ "$state" == connecting || "$state" == reconnecting ]] && break
  sleep 0.1
done
[[ "$state" == connecting || "$state" == reconnecting ]] || die "the tunnel is '$state', not connecting"
start=$(date +%s%N)
pmt $((grace + 20)) stop "$name" >/dev/null 2>>"$work/podman.err" || die "podman stop"
stop_ms="$(ms_since "$start")"
((stop_ms < grace * 1000)) || die "podman stop took ${stop_ms} ms: the daemon outlived its ${grace}s grace period"
[[ "$(pm inspect --format '{{.State.ExitCode}}' "$name")" == 0 ]] || die "the daemon exited with $(pm inspect --format '{{.State.ExitCode}}' "$name")"
pm logs "$name" 2>&1 | grep -q "vdft daemon stopped" || die "no 'vdft daemon stopped' in the container's log"
[[ ! -e "$volume_dir/daemon.json" ]] || die "daemon.json left in the volume after a clean stop"
[[ "$(sha256sum <"$volume_dir/credentials.json")" == "$creds" ]] || die "credentials.json changed by the stop"
ok "podman stop with the tunnel $state: 'vdft daemon stopped' after ${stop_ms} ms (grace ${grace}s), exit 0"

# A new container on the same volume: the same configuration, still signed in.
pm rm "$name" >/dev/null 2>>"$work/podman.err"
run_daemon "$name" "$volume" --restart unless-stopped
wait_healthy "$name" >/dev/null || die "a new container on the volume did not become healthy"
logged_in "$name" || die "the new container is not signed in"
ok "a new container on the volume: healthy and still signed in"

# The restart policy of the README's command: a daemon killed from outside comes back, past
# the daemon.json it left.
daemon_pid="$(pm inspect --format '{{.State.Pid}}' "$name")"
kill -KILL "$daemon_pid"
for _ in $(seq 1 300); do
  [[ "$(pm inspect --format '{{.RestartCount}}' "$name")" -ge 1 && "$(pm inspect --format '{{.State.Running}}' "$name")" == true ]] && break
  sleep 0.1
done
[[ "$(pm inspect --format '{{.RestartCount}}' "$name")" -ge 1 ]] || die "the restart policy did not restart the killed daemon"
wait_healthy "$name" >/dev/null || die "the restarted daemon did not become healthy"
[[ "$(pm inspect --format '{{.State.Pid}}' "$name")" != "$daemon_pid" ]] || die "the same daemon answers after the kill"
logged_in "$name" || die "signed out after the restart"
ok "--restart unless-stopped: the killed daemon came back healthy, still signed in"
pmt $((grace + 20)) stop "$name" >/dev/null 2>>"$work/podman.err"
pm rm "$name" >/dev/null 2>>"$work/podman.err"
run_daemon "$name" "$volume"
wait_healthy "$name" >/dev/null || die "a container after the restarted one did not become healthy"

# A killed container leaves its daemon.json behind; the next one starts all the same, and
# its own daemon is the only one.
pmt 30 kill -s KILL "$name" >/dev/null 2>>"$work/podman.err"
for _ in $(seq 1 100); do [[ "$(pm inspect --format '{{.State.Running}}' "$name")" == false ]] && break; sleep 0.1; done
[[ -e "$volume_dir/daemon.json" ]] || die "the killed daemon left no daemon.json (the stale case is not tested)"
stale="$(cat "$volume_dir/daemon.json")"
pm rm "$name" >/dev/null 2>>"$work/podman.err"
run_daemon "$name" "$volume"
wait_healthy "$name" >/dev/null || die "a stale daemon.json kept the next daemon from starting"
[[ "$(cat "$volume_dir/daemon.json")" != "$stale" ]] || die "daemon.json is still the killed daemon's"
logged_in "$name" || die "signed out after the killed container"
[[ "$(sha256sum <"$volume_dir/credentials.json")" == "$creds" ]] || die "credentials.json changed"
# A daemon is the installed program with "daemon" as its first argument, however it was
# started ("vdft daemon", "/usr/bin/vdft daemon --detached"), but not a client's
# "vdft daemon status".
daemons="$(vx "$name" sh -c 'n=0; for p in /proc/[0-9]*; do
    [ "$(readlink $p/exe 2>/dev/null)" = /usr/bin/vdft ] || continue
    set -- $(tr "\0" " " <$p/cmdline 2>/dev/null)
    [ "$2" = daemon ] && case "$3" in ""|-*) n=$((n+1)) ;; esac
  done; echo $n')"
[[ "$daemons" == 1 ]] || die "$daemons daemons run in the container"
ok "after a killed container: the stale daemon.json is replaced, one daemon, credentials kept"
pmt $((grace + 20)) stop "$name" >/dev/null 2>>"$work/podman.err"
pm rm "$name" >/dev/null 2>>"$work/podman.err"

# A configuration directory owned by another uid (a bind mount: podman hands an empty named
# volume to the image's user by itself): the daemon cannot keep its files there, says so and
# exits.
foreign_dir="$work/foreign-config"
mkdir -p "$foreign_dir"
chown 4242:4242 "$foreign_dir" && chmod 0700 "$foreign_dir"
run_daemon "$name-foreign" "$foreign_dir"
for _ in $(seq 1 200); do [[ "$(pm inspect --format '{{.State.Running}}' "$name-foreign")" == false ]] && break; sleep 0.1; done
[[ "$(pm inspect --format '{{.State.Running}}' "$name-foreign")" == false ]] || die "the daemon runs on a directory it cannot write"
[[ "$(pm inspect --format '{{.State.ExitCode}}' "$name-foreign")" != 0 ]] || die "the daemon on a foreign directory exited 0"
out="$(pm logs "$name-foreign" 2>&1)"
contains "$out" "/home/vdft/.veldrift/" "the refusal of a foreign directory"
contains "$out" "permission denied" "the refusal of a foreign directory"
ok "a configuration directory owned by uid 4242: the daemon exits 1 with '$(tail -n 1 <<<"$out")'"

echo "container-check: all checks passed (this run's podman storage before the clean-up: $(du -sxh "$work" 2>/dev/null | cut -f1))"

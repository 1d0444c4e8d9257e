#!/usr/bin/env bash
# Boots a real systemd (systemd-nspawn, private network) in a Debian root made by debootstrap
# from the machine's own mirror (cached, with systemd, dbus and libpam-systemd), installs the
# project's Debian package and checks the boot start as ordinary users would see it:
#   - a lingering user: `vdft service enable` → unit active → the daemon answers → reboot →
#     the daemon is back with nobody logged in → `vdft service status` says boot start on →
#     a re-enable without a user bus fails and keeps the working unit → `vdft service
#     disable` → unit gone, lingering as before;
#   - a user who may not linger: enable succeeds from a login session, the unit runs while
#     logged in, and status names 'sudo loginctl enable-linger <user>'.
# Every step is bounded. Where the machine cannot do this (not root, no systemd-nspawn or
# debootstrap, an nspawn that cannot start a container) it says so in one line and exits 0.
#
# Usage: scripts/systemd-check.sh
# Environment: VDFT_DEB  the package to install (default: built by scripts/release.sh)
#              KEEP=1    keep the machine's root and the logs; otherwise a failed run keeps
#                        only its logs (the next run removes them)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
# shellcheck source=scripts/container-base.sh
source "$root/scripts/container-base.sh"
if why="$(container_tools_missing debootstrap systemd-nspawn nsenter)"; then
  echo "systemd-check: skipped: $why"
  exit 0
fi

with_lock sweep_stale
work="$(new_run_dir "$container_cache" run)"
machine="$work/root"
boot_pid=""
boots=0

stop_machine() {
  [[ -n "$boot_pid" ]] || return 0
  kill -TERM "$boot_pid" 2>/dev/null || true  # nspawn powers the machine off on SIGTERM
  for _ in $(seq 1 100); do kill -0 "$boot_pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$boot_pid" 2>/dev/null || true
  wait "$boot_pid" 2>/dev/null || true
  boot_pid=""
}
cleanup() {
  local rc=$?
  trap - TERM INT
  report_as_started
  stop_machine
  if [[ "${KEEP:-}" == 1 ]]; then
    echo "systemd-check: kept: $work (boot logs boot-*.log); the next run removes it" >&2
  elif ((rc != 0)); then
    remove_run_dir "$work/root"
    remove_run_dir "$work/dist"
    echo "systemd-check: logs kept: $work (boot-*.log, install.log, release.log); the next run removes them" >&2
  else
    remove_run_dir "$work"
  fi
  exit $rc
}
trap cleanup EXIT
trap 'exit 143' TERM INT  # a time limit or Ctrl+C still powers the machine off
die() { echo "systemd-check: FAILED: $*" >&2; exit 1; }
ok() { echo "systemd-check: $*"; }
ms_since() { echo $((($(date +%s%N) - $1) / 1000000)); }
contains() { grep -qF -- "$2" <<<"$1" || die "$3: expected '$2' in:"$'\n'"$1"; }

# --- The machine ------------------------------------------------------------------------
start=$(date +%s%N)
base="$(base_root systemd systemd systemd-sysv dbus libpam-systemd)" || die "debootstrap failed"
# One cheap container first, before anything is built: an nspawn that is installed but
# cannot start one here is a machine that cannot run this check.
if ! why="$(nspawn_probe "$base")"; then
  echo "systemd-check: skipped: $why"
  exit 0
fi
deb="${VDFT_DEB:-}"
if [[ -z "$deb" ]]; then
  VDFT_RELEASE_WINDOWS=0 VDFT_DIST="$work/dist" timeout --foreground 900 bash scripts/release.sh 0.0.0 >"$work/release.log" 2>&1 ||
    { tail -20 "$work/release.log" >&2; die "scripts/release.sh"; }
  deb="$work/dist/vdft_0.0.0_amd64.deb"
fi
with_lock cp -a "$base" "$machine"  # under the lock: a newer script's run may be making it again
rm -f "$machine/.complete"
# Not in /tmp: nspawn mounts a fresh one there.
cp "$deb" "$machine/var/tmp/vdft.deb"
# Installed while the machine is off, with the host's network for the package lists.
timeout --foreground 300 systemd-nspawn -q -D "$machine" -M vdft-check-install --register=no --keep-unit -E DEBIAN_FRONTEND=noninteractive \
  sh -c 'apt-get update -qq && apt-get install -y -qq --no-install-recommends /var/tmp/vdft.deb >/dev/null &&
    rm -rf /var/lib/apt/lists/* /var/tmp/vdft.deb &&
    useradd -m -s /bin/bash alice && useradd -m -s /bin/bash bob' >"$work/install.log" 2>&1 ||
  { tail -20 "$work/install.log" >&2; die "installing the package in the machine"; }
ok "machine ready (root, package, users alice and bob): $(($(ms_since "$start") / 1000))s"

boot() {
  boots=$((boots + 1))
  systemd-nspawn -q -b -D "$machine" --register=no --keep-unit --private-network -M vdft-check \
    --console=pipe </dev/null >"$work/boot-$boots.log" 2>&1 &
  boot_pid=$!
  local leader=""
  for _ in $(seq 1 200); do
    leader="$(pgrep -P "$boot_pid" | head -n 1)" && [[ -n "$leader" && "$(readlink "/proc/$leader/exe" 2>/dev/null)" == */systemd ]] && break
    kill -0 "$boot_pid" 2>/dev/null || { cat "$work/boot-$boots.log" >&2; die "systemd-nspawn ended"; }
    sleep 0.05
  done
  [[ -n "$leader" ]] || die "no machine leader"
  machine_pid="$leader"
  local state
  # Until systemd's own socket exists, systemctl cannot ask it anything.
  for _ in $(seq 1 300); do
    [[ -S "/proc/$machine_pid/root/run/systemd/private" ]] && break
    kill -0 "$boot_pid" 2>/dev/null || { cat "$work/boot-$boots.log" >&2; die "systemd-nspawn ended"; }
    sleep 0.05
  done
  state="$(in_machine timeout 60 systemctl is-system-running --wait 2>&1)" || true
  [[ "$state" == running || "$state" == degraded ]] || die "the machine did not boot: $state"
  [[ "$state" == running ]] || echo "systemd-check: note: failed units: $(in_machine systemctl --failed --no-legend --plain | cut -d' ' -f1 | tr '\n' ' ')"
}
in_machine() { timeout --foreground 120 nsenter -a -t "$machine_pid" "$@"; }
uid_of() { in_machine id -u "$1"; }
# A command of the user's own, outside any login session (as from cron or a service), with
# or without the user's runtime directory (and with it the user bus).
as_user() {  # user command...
  in_machine runuser -u "$1" -- env -i PATH=/usr/bin:/bin HOME="/home/$1" XDG_RUNTIME_DIR="/run/user/$(uid_of "$1")" "${@:2}"
}
as_user_no_bus() { in_machine runuser -u "$1" -- env -i PATH=/usr/bin:/bin HOME="/home/$1" "${@:2}"; }
# A command in a login session of the user's (PAM "login": logind registers the session and
# starts the user's manager).
in_session() {  # user command...
  in_machine systemd-run --quiet --wait --pipe --uid="$1" -p PAMName=login -E HOME="/home/$1" -- "${@:2}" </dev/null
}
unit_active() { as_user "$1" systemctl --user is-active --quiet veldrift.service; }
unit_file() { echo "$machine/home/$1/.config/systemd/user/veldrift.service"; }
linger() { in_machine loginctl show-user "$1" --property=Linger --value 2>/dev/null || echo no; }
wait_for() {  # seconds description command...
  local t0 limit=$1 what=$2
  shift 2
  t0=$(date +%s)
  until "$@" >/dev/null 2>&1; do
    (($(date +%s) - t0 < limit)) || die "$what: not within ${limit}s"
    sleep 0.1
  done
}

start=$(date +%s%N)
boot
ok "systemd booted in $(ms_since "$start") ms"

# --- A lingering user ---------------------------------------------------------------------
in_machine loginctl enable-linger alice
wait_for 30 "alice's user manager" in_machine systemctl is-active --quiet "user@$(uid_of alice).service"
out="$(in_session alice vdft service enable 2>&1)" || die "vdft service enable: $out"
contains "$out" "starts again on boot/login." "vdft service enable for a lingering user"
[[ -f "$(unit_file alice)" ]] || die "no unit file after enable"
unit_active alice || die "the unit is not active after enable"
out="$(as_user alice vdft daemon status 2>&1)" || die "vdft daemon status: $out"
as_user alice vdft daemon health >/dev/null || die "the daemon does not answer"
[[ "$(as_user alice vdft config get auto-start)" == on ]] || die "auto-start is not on"
ok "alice (lingering): service enable → unit active → the daemon answers"

# Reboot: back with nobody logged in.
in_machine systemctl reboot >/dev/null 2>&1 || true
for _ in $(seq 1 300); do kill -0 "$boot_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$boot_pid" 2>/dev/null && die "the machine did not go down on reboot"
wait "$boot_pid" 2>/dev/null || true
boot_pid=""
start=$(date +%s%N)
boot
wait_for 30 "the daemon after the reboot" as_user alice vdft daemon health
back_ms="$(ms_since "$start")"
sessions="$(in_machine loginctl list-sessions --no-legend)"
[[ -z "$sessions" ]] || die "someone is logged in after the reboot: $sessions"
unit_active alice || die "the unit is not active after the reboot"
status="$(as_user alice vdft service status 2>&1)" || die "vdft service status: $status"
contains "$status" "boot start: on" "vdft service status after the reboot"
ok "reboot: the daemon answered ${back_ms} ms after boot with no session open; status says boot start on"

# A re-enable without the user bus (as over ssh, su or cron) fails and keeps the unit.
before="$(sha256sum <"$(unit_file alice)")"
pid_before="$(as_user alice systemctl --user show -p MainPID --value veldrift.service)"
out="$(as_user_no_bus alice vdft service enable 2>&1)" && die "service enable without a user bus succeeded: $out"
[[ -f "$(unit_file alice)" && "$(sha256sum <"$(unit_file alice)")" == "$before" ]] || die "the failed re-enable changed the unit file"
unit_active alice || die "the failed re-enable stopped the unit"
[[ "$(as_user alice systemctl --user show -p MainPID --value veldrift.service)" == "$pid_before" ]] || die "the failed re-enable restarted the daemon"
as_user alice systemctl --user is-enabled --quiet veldrift.service || die "the failed re-enable disabled the unit"
[[ "$(as_user alice vdft config get auto-start)" == on ]] || die "auto-start is no longer on after the failed re-enable"
ok "a re-enable without a user bus fails ($(head -n 1 <<<"$out")) and keeps the running unit"

out="$(in_session alice vdft service disable 2>&1)" || die "vdft service disable: $out"
[[ ! -e "$(unit_file alice)" ]] || die "the unit file is still there after disable"
unit_active alice && die "the unit is still active after disable"
as_user alice vdft daemon health >/dev/null 2>&1 && die "the daemon still answers after disable"
[[ "$(linger alice)" == yes ]] || die "disable turned off lingering alice had before"
[[ "$(as_user alice vdft config get auto-start)" == off ]] || die "auto-start is still on after disable"
ok "service disable: unit gone, daemon stopped, lingering still on as before"

# --- A user who may not linger --------------------------------------------------------------
# A login session that stays open while the checks run.
in_machine systemd-run --quiet --unit=bob-login --uid=bob -p PAMName=login -- sleep infinity
wait_for 30 "bob's user manager" in_machine systemctl is-active --quiet "user@$(uid_of bob).service"
out="$(as_user bob vdft service enable 2>&1)" || die "vdft service enable for a user without linger: $out"
contains "$out" "starts again at login." "vdft service enable for a user without linger"
contains "$out" "run 'sudo loginctl enable-linger bob'" "vdft service enable for a user without linger"
unit_active bob || die "bob's unit is not active"
as_user bob vdft daemon health >/dev/null || die "bob's daemon does not answer"
[[ "$(linger bob)" == no ]] || die "bob lingers though he may not"
status="$(as_user bob vdft service status 2>&1)" || die "vdft service status: $status"
contains "$status" "run 'sudo loginctl enable-linger bob'" "status for a user without linger"
ok "bob (may not linger): enabled (\"starts again at login\"), the unit runs while logged in, enable and status name 'sudo loginctl enable-linger bob'"
# Logged out: without lingering the user's manager, and the daemon with it, ends.
in_machine systemctl stop bob-login.service
wait_for 30 "bob's user manager to end at logout" bash -c "! nsenter -a -t $machine_pid systemctl is-active --quiet user@$(uid_of bob).service"
as_user bob vdft daemon health >/dev/null 2>&1 && die "bob's daemon still answers after logout"
ok "bob logged out: his daemon ended with his session"

stop_machine
echo "systemd-check: all checks passed ($boots boots; work directory $(du -sxh "$work" 2>/dev/null | cut -f1), removed)"

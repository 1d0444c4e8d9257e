#!/usr/bin/env bash
# The main job of the Windows program under Wine, against the Linux simulator on loopback:
# version, help, device login (approved by the simulator), tunnels, connect --detach starting
# the Windows daemon, a request through the tunnel's public port answered by a local web
# server, ps --once, then the program on a console as a user meets it (scripts/windows-
# console-checks.sh: colours, the live view, the dashboard, planted system programs, a save
# beside a reader, a refused connection), stop --all, daemon stop, and update from a Windows
# release archive that the simulator serves. Runs in a private network namespace with a fresh
# Wine prefix, and ends Wine's processes when done.
#   scripts/windows-main-job.sh <linux-build-dir>     (the build holding vdft-sim)
# Builds vdft.exe twice (an older and a newer version) with scripts/windows-build.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
linux_build="$(cd "${1:-build}" && pwd)"

if [[ -z "${VDFT_IN_NETNS:-}" ]]; then
  old=0.9.0 new=0.9.1
  started=$SECONDS
  work="$(mktemp -d /tmp/vdft-wine-job.XXXXXX)"
  bash scripts/windows-build.sh "$new" "$work/new" >/dev/null
  bash scripts/windows-build.sh "$old" "$work/old" >/dev/null
  x86_64-w64-mingw32-g++-posix -O1 -static tests/windows/job_helper.cpp -o "$work/job_helper.exe"
  echo "windows-main-job: vdft.exe $old and $new built in $((SECONDS - started)) s"
  rc=0
  VDFT_IN_NETNS=1 WORK="$work" OLD="$old" NEW="$new" \
    unshare -n bash -c 'ip link set lo up && exec bash "$0" "$1"' "$0" "$linux_build" || rc=$?
  [[ $rc -eq 0 ]] && rm -rf "$work"
  exit $rc
fi

wine="$(command -v wine64 || true)"
[[ -z "$wine" && -x /usr/lib/wine/wine64 ]] && wine=/usr/lib/wine/wine64
[[ -n "$wine" ]] || { echo "windows-main-job: Wine is not installed" >&2; exit 1; }
wineserver="$(dirname "$wine")/wineserver"
export WINEPREFIX="$WORK/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
exe="$WORK/old/vdft.exe"
pids=()
cleanup() {
  local rc=$?
  "$wineserver" -k 2>/dev/null || true
  tmux -L "vdft-wine-$$" kill-server 2>/dev/null || true  # the console checks' terminal
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [[ $rc -ne 0 ]]; then
    echo "--- simulator log"; tail -30 "$WORK/sim.log" 2>/dev/null || true
    echo "--- daemon log"; find "$WINEPREFIX" -name daemon.log -exec tail -30 {} \; 2>/dev/null || true
    echo "windows-main-job: FAILED (work files kept in $WORK)"
  fi
  exit $rc
}
trap cleanup EXIT

passed=0
failed=0
check() {  # check <name> <command...>: runs it, prints its output on failure
  local name="$1"; shift
  if out="$("$@" 2>&1)"; then
    passed=$((passed + 1)); echo "ok   $name"
  else
    failed=$((failed + 1)); echo "FAIL $name"; printf '%s\n' "$out" | tail -20
  fi
}
# Output goes through a file: a daemon started by the command would keep a pipe open under
# Wine, whose processes inherit the Unix descriptors of the one that started them.
vdft() {
  local rc=0
  timeout 120 "$wine" "$exe" "$@" >"$WORK/out.txt" 2>&1 </dev/null || rc=$?
  tr -d '\r' <"$WORK/out.txt"
  return $rc
}
expect() {  # expect <text> <vdft args...>: vdft succeeds and prints text
  local want="$1"; shift
  local got
  got="$(vdft "$@")" || { echo "$got"; return 1; }
  grep -qF -- "$want" <<<"$got" || { echo "expected \"$want\" in:"; echo "$got"; return 1; }
}

mkdir -p "$WORK/site"
echo "hello through the tunnel" >"$WORK/site/index.html"
"$linux_build/vdft-sim" --ready-file "$WORK/ready.json" >"$WORK/sim.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do [[ -s "$WORK/ready.json" ]] && break; sleep 0.1; done
[[ -s "$WORK/ready.json" ]] || { echo "vdft-sim did not start"; exit 1; }
api="$(sed -n 's/.*"api": *"\([^"]*\)".*/\1/p' "$WORK/ready.json")"
python3 -m http.server 8080 --bind 127.0.0.1 --directory "$WORK/site" >"$WORK/web.log" 2>&1 &
pids+=($!)
# Wine hands the environment to Windows programs.
export VDFT_DEV=1 VDFT_API_BASE="$api" VDFT_DOWNLOAD_HOST="$api"

started=$SECONDS
"$wine" wineboot -i >/dev/null 2>&1 || true
echo "windows-main-job: Wine prefix ready in $((SECONDS - started)) s"

check "version" expect "vdft v$OLD" version
check "help" expect "Connect tunnels and start forwarding traffic" help
check "login (device code approved by the simulator)" vdft login
check "tunnels" expect "Web demo" tunnels
check "connect --detach starts the Windows daemon" vdft connect "Web demo" --detach
through_tunnel() {
  for _ in $(seq 1 100); do
    if body="$(curl -fsS --max-time 2 http://127.0.0.2:28080/ 2>/dev/null)"; then
      [[ "$body" == "hello through the tunnel" ]] && return 0
      echo "unexpected body: $body"; return 1
    fi
    sleep 0.2
  done
  echo "the tunnel's public port did not answer"; return 1
}
check "request through the tunnel's public port" through_tunnel
check "ps --once lists the session" expect "Web demo" ps --once
# shellcheck source=scripts/windows-console-checks.sh
source "$root/scripts/windows-console-checks.sh"
check "stop --all" vdft stop --all
check "daemon stop" vdft daemon stop

# update: the simulator advertises the newer version and serves its Windows archive.
zip="$WORK/new/vdft-$NEW-windows-amd64.zip"
sum="$(sha256sum "$zip" | cut -d' ' -f1)"
printf '%s  %s\n' "$sum" "vdft-$NEW-windows-amd64.zip" >"$WORK/checksums.txt"
admin() { curl -fsS --max-time 10 -X POST -H 'Content-Type: application/json' -d "$2" "$api/_admin$1" >/dev/null; }
admin /downloads "{\"name\": \"vdft-$NEW-windows-amd64.zip\", \"path\": \"$zip\"}"
admin /downloads "{\"name\": \"checksums.txt\", \"path\": \"$WORK/checksums.txt\"}"
admin /settings "{\"cli_version\": \"$NEW\"}"
check "update from the Windows release archive" vdft update
check "the updated program reports the new version" expect "vdft v$NEW" version

echo "windows-main-job: $passed passed, $failed failed ($((SECONDS - started)) s under Wine)"
[[ $failed -eq 0 ]]

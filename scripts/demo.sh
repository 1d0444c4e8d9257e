#!/usr/bin/env bash
# The main job on the local service simulator: build vdft and vdft-sim, start the simulator
# and a small local web server, sign in, bring a tunnel up in the background daemon, fetch a
# page through the tunnel's public port, and show the running sessions. Everything runs on
# loopback with a private HOME; the processes keep running afterwards so you can try more.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
bash scripts/install-deps.sh
export CCACHE_BASEDIR="$PWD" CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
# The build directory the test script uses too, so nothing is compiled twice. Only the two
# programs are built; the tests stay configured (the cache is left as it is), so the test
# script can build and run the whole suite right after.
build="$root/build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target vdft vdft-sim

work="$(mktemp -d /tmp/vdft-demo.XXXXXX)"
mkdir -p "$work/home" "$work/site"
echo "Hello from the local web server behind a Veldrift tunnel" > "$work/site/index.html"

# The simulated service: API on a free loopback port, one relay node on 127.0.0.2:9000.
"$build/vdft-sim" --ready-file "$work/ready.json" > "$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 1 100); do [ -s "$work/ready.json" ] && break; sleep 0.1; done
[ -s "$work/ready.json" ] || { cat "$work/sim.log"; echo "vdft-sim did not start"; exit 1; }
api="$(sed -n 's/.*"api": *"\([^"]*\)".*/\1/p' "$work/ready.json")"

# The local service the first tunnel ("Web demo") forwards to.
python3 -m http.server 8080 --bind 127.0.0.1 --directory "$work/site" > "$work/web.log" 2>&1 &
web_pid=$!

cat > "$work/env.sh" <<ENV
export HOME="$work/home" VDFT_DEV=1 VDFT_API_BASE="$api" PATH="$build:\$PATH"
ENV
cat > "$work/stop.sh" <<STOP
#!/usr/bin/env bash
. "$work/env.sh"
vdft daemon stop 2>/dev/null || true
kill $sim_pid $web_pid 2>/dev/null || true
echo "demo stopped; remove $work when done"
STOP
chmod +x "$work/stop.sh"
. "$work/env.sh"

step() { printf '\n\033[1m$ %s\033[0m\n' "$*"; }

cat "$work/sim.log"
step vdft login;            vdft login
step vdft tunnels;          vdft tunnels
step vdft stats --once;     vdft stats --once
step vdft connect '"Web demo"' --detach
vdft connect "Web demo" --detach
step curl http://127.0.0.2:28080/
# The relay opens the public port when the tunnel's control connection is up; give it a moment.
ok=""
for _ in $(seq 1 50); do
  if curl -fsS --max-time 2 http://127.0.0.2:28080/; then ok=1; break; fi
  sleep 0.2
done
[ -n "$ok" ] || { echo "the tunnel did not answer; see: vdft logs 1"; exit 1; }
step vdft ps --once;        vdft ps --once

cat <<MSG

Everything is still running. To try more, load the environment first:

  . $work/env.sh
  vdft ps                 # live view of running tunnels (Ctrl+C to leave)
  vdft logs 1 -f          # follow the tunnel's log (Ctrl+C to leave)
  vdft attach 1           # attached view: 'd' detaches, 'stop' stops the tunnel
  vdft restart 1          # stop and start it again
  vdft stop --all         # stop every tunnel (the daemon keeps running)
  vdft connect            # choose tunnels interactively (Minecraft is the second one)
  vdft status             # the signed-in account
  vdft workspace          # workspaces of the account
  vdft logout             # stop tunnels and sign out

Simulator admin interface: $api/_admin/state
Stop it all:  $work/stop.sh
MSG

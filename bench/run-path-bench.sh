#!/usr/bin/env bash
# The path benchmark (bench/README.md, "Emulated path"): three network namespaces made here —
# player, relay and home — with a residential link between home and relay (25 ms each way,
# 50 Mbit/s, a drop-tail queue of one bandwidth-delay product) and 5 ms each way between player
# and relay, emulated by vde_switch and wirefilter (this kernel has no netem). Through it, in one
# run: direct routing, haproxy (TCP) and sshd in the relay namespace, `ssh -R` from home, and
# vdft: the simulator's relay node in the relay namespace and the real daemon in home, started
# by `vdft login` and `vdft connect --detach` as a user starts it. Figures: small-message probes
# idle and under a bulk transfer, bulk throughput both ways, two bulk transfers on one path,
# `ss -tmi` of the sending sockets; each case without loss and with 1 % random loss.
#
# Environment: PATH_BENCH_CC=cubic|bbr (congestion control in every namespace, default cubic),
# PATH_BENCH_LOSS="0 1" (loss cases in per cent), PATH_BENCH_REPS=3, PATH_BENCH_BUILD=build-bench
# (the build directory), PATH_BENCH_CPUS=<list> (taskset's form: every process of the run on
# those CPUs), PATH_BENCH_KEEP=1 (keep the work directory), PATH_BENCH_PAUSE=<s> (print the
# daemon's pid and wait before measuring, for a profiler), PATH_BENCH_PROFILE=1 (instead of the
# figures: where a small message waits on the vdft path under load, profile_vdft below).
# Needs root (network namespaces); only the namespaces' own 10.77.x addresses are used.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" -ne 0 ] && exec sudo --preserve-env=PATH_BENCH_CC,PATH_BENCH_LOSS,PATH_BENCH_REPS,PATH_BENCH_BUILD,PATH_BENCH_CPUS,PATH_BENCH_KEEP,PATH_BENCH_PAUSE,PATH_BENCH_PROFILE "$0" "$@"
ROOT=$PWD
BUILD=$ROOT/${PATH_BENCH_BUILD:-build-bench}
CC_ALG=${PATH_BENCH_CC:-cubic}
LOSSES=${PATH_BENCH_LOSS:-0 1}
REPS=${PATH_BENCH_REPS:-3}
case "$CC_ALG" in cubic | bbr) ;; *) echo "PATH_BENCH_CC must be cubic or bbr" >&2; exit 2 ;; esac

# --- tools: installed here when missing, never dependencies of the build or the tests ------------
need=()
command -v vde_switch >/dev/null || need+=(vde-switch)
command -v wirefilter >/dev/null || need+=(vde-wirefilter)
command -v haproxy >/dev/null || need+=(haproxy)
[ -x /usr/sbin/sshd ] || need+=(openssh-server)
command -v ssh >/dev/null || need+=(openssh-client)
command -v nft >/dev/null || need+=(nftables)
command -v ss >/dev/null || need+=(iproute2)
if [ -n "${PATH_BENCH_PROFILE:-}" ]; then
  command -v strace >/dev/null || need+=(strace)
  command -v gdb >/dev/null || need+=(gdb)
fi
if [ ${#need[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null 2>&1 ||
    { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null; }
fi
mkdir -p /run/sshd
export CCACHE_BASEDIR="$ROOT"
# A new build directory gets no tests (as run-product-bench.sh's); an existing one keeps its options.
cfg=(-DVDFT_BUILD_BENCH=ON)
[ -f "$BUILD/CMakeCache.txt" ] || cfg+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVDFT_BUILD_TESTS=OFF)
cmake -S . -B "$BUILD" -G Ninja "${cfg[@]}" >/dev/null
# At most four compile jobs: the machine is shared.
cmake --build "$BUILD" >&2 -j 4 --target path_probe vdft vdft-sim
PROBE=$BUILD/bench/path_probe
VDFT=$BUILD/vdft
SIM=$BUILD/vdft-sim
PIN=()
[ -n "${PATH_BENCH_CPUS:-}" ] && PIN=(taskset -c "$PATH_BENCH_CPUS")

# --- the topology ---------------------------------------------------------------------------------
TAG=vpb$$
NS_PLAYER=$TAG-player NS_RELAY=$TAG-relay NS_HOME=$TAG-home
HOME_IP=10.77.1.2 RELAY_HOME_IP=10.77.1.1 RELAY_PLAYER_IP=10.77.2.1 PLAYER_IP=10.77.2.2
SVC_TCP=7000 SVC_UDP=7000 HAPROXY_PORT=7100 SSH_FWD_PORT=7200 SSHD_PORT=2222
API_PORT=38400 TUNNEL_PORT=38080 OTHER_PORT=38090 FLOOD_PORT=7009
# The home link: 50 Mbit/s is 6,250,000 bytes/s on the wire (wirefilter counts whole frames).
RATE=6250000 DELAY=25 PLAYER_DELAY=5
# The drop-tail queue is wirefilter's channel buffer (-c, bytes), and that buffer does not map
# onto the queue one to one: measured with a UDP flood at 80 Mbit/s through this link (25 ms
# each way, 6,250,000 bytes/s), the round trip of the full link came out as 2 x c / rate for
# every size tried (c = 200,000 / 300,000 / 531,250 / 800,000 bytes: 64 / 96 / 170 / 256 ms;
# so the buffer covers the delay line of both directions and counts each byte about half).
# One bandwidth-delay product of queue (50 Mbit/s x the 60 ms path round trip = 375,000 bytes,
# 60 ms) on top of the link's own 50 ms round trip is therefore c = 6,250,000 x 0.110 / 2.
# The link check at the start of each case measures the result (queueing delay ≈ 60 ms).
CHANBUF=343750
WORK=$BUILD/path-bench.$$
mkdir -p "$WORK"
RESULTS=$WORK/results.jsonl
: >"$RESULTS"
PIDS=()
ORIG_ALLOWED=""

# Starts a long-running process in a namespace with its output in a log; remembers its pid.
spawn() {
  local ns=$1 log=$2; shift 2
  ip netns exec "$ns" "${PIN[@]}" "$@" </dev/null >"$log" 2>&1 &
  PIDS+=($!)
}

stop_pid() {
  local pid=$1
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
}

cleanup() {
  set +e
  if [ -f "$WORK/home/.veldrift/daemon.json" ]; then
    local dpid
    dpid=$(sed -n 's/.*"pid": *\([0-9]*\).*/\1/p' "$WORK/home/.veldrift/daemon.json")
    HOME=$WORK/home VDFT_DEV=1 VDFT_API_BASE=http://$RELAY_HOME_IP:$API_PORT NO_COLOR=1 \
      timeout 20 ip netns exec "$NS_HOME" "$VDFT" daemon stop >/dev/null 2>&1
    [ -n "$dpid" ] && stop_pid "$dpid"
  fi
  for pid in "${PIDS[@]}"; do stop_pid "$pid"; done
  for f in "$WORK"/*.pid; do [ -f "$f" ] && stop_pid "$(cat "$f")"; done
  for ns in "$NS_PLAYER" "$NS_RELAY" "$NS_HOME"; do
    ip netns pids "$ns" 2>/dev/null | while read -r pid; do stop_pid "$pid"; done
    ip netns del "$ns" 2>/dev/null
  done
  [ -n "$ORIG_ALLOWED" ] && echo "$ORIG_ALLOWED" >/proc/sys/net/ipv4/tcp_allowed_congestion_control
  [ -z "${PATH_BENCH_KEEP:-}" ] && rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

for ns in "$NS_PLAYER" "$NS_RELAY" "$NS_HOME"; do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
done
# A namespace may only default to a congestion control the host allows for everyone: allow it
# for the moment it takes to set it, then put the host's list back.
ORIG_ALLOWED=$(cat /proc/sys/net/ipv4/tcp_allowed_congestion_control)
grep -qw "$CC_ALG" <<<"$ORIG_ALLOWED" || echo "$ORIG_ALLOWED $CC_ALG" >/proc/sys/net/ipv4/tcp_allowed_congestion_control
for ns in "$NS_PLAYER" "$NS_RELAY" "$NS_HOME"; do
  ip netns exec "$ns" sysctl -qw net.ipv4.tcp_congestion_control="$CC_ALG"
done
echo "$ORIG_ALLOWED" >/proc/sys/net/ipv4/tcp_allowed_congestion_control
ORIG_ALLOWED=""

# One emulated link: tap A in namespace A behind a vde_switch hub, wirefilter between the hub
# and tap B in namespace B. The taps are persistent, so restarting wirefilter (another loss
# rate) keeps their addresses and routes.
wirefilter_start() {  # name ns-b args...
  local name=$1 nsb=$2; shift 2
  ip netns exec "$nsb" wirefilter -v "$WORK/$name.sw:tap://${name}b" "$@" --daemon --pidfile "$WORK/$name.wf.pid" \
    </dev/null >"$WORK/$name.wf.log" 2>&1
}
make_link() {  # name ns-a ip-a ns-b ip-b wirefilter-args...
  local name=$1 nsa=$2 ipa=$3 nsb=$4 ipb=$5; shift 5
  ip -n "$nsa" tuntap add dev "${name}a" mode tap
  ip -n "$nsb" tuntap add dev "${name}b" mode tap
  ip netns exec "$nsa" vde_switch --daemon --hub --tap "${name}a" --sock "$WORK/$name.sw" --pidfile "$WORK/$name.sw.pid" \
    </dev/null >"$WORK/$name.sw.log" 2>&1
  wirefilter_start "$name" "$nsb" "$@"
  ip -n "$nsa" addr add "$ipa/24" dev "${name}a"
  ip -n "$nsb" addr add "$ipb/24" dev "${name}b"
  ip -n "$nsa" link set "${name}a" up
  ip -n "$nsb" link set "${name}b" up
  # Static neighbours: no ARP exchange on a lossy link in the middle of a measurement.
  local maca macb
  maca=$(ip -n "$nsa" -o link show "${name}a" | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')
  macb=$(ip -n "$nsb" -o link show "${name}b" | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')
  ip -n "$nsa" neigh replace "$ipb" lladdr "$macb" dev "${name}a" nud permanent
  ip -n "$nsb" neigh replace "$ipa" lladdr "$maca" dev "${name}b" nud permanent
}
home_link_args() {  # loss-percent
  local args=(-d "$DELAY" -b "$RATE" -c "$CHANBUF")
  [ "$1" != 0 ] && args+=(-l "$1")
  echo "${args[@]}"
}
# shellcheck disable=SC2046
make_link hr "$NS_HOME" "$HOME_IP" "$NS_RELAY" "$RELAY_HOME_IP" $(home_link_args 0)
# The player's side: delay only, with room for everything in flight.
make_link pr "$NS_PLAYER" "$PLAYER_IP" "$NS_RELAY" "$RELAY_PLAYER_IP" -d "$PLAYER_DELAY" -c 4000000
ip -n "$NS_HOME" route add default via "$RELAY_HOME_IP"
ip -n "$NS_PLAYER" route add default via "$RELAY_PLAYER_IP"
ip netns exec "$NS_RELAY" sysctl -qw net.ipv4.ip_forward=1

# --- the paths --------------------------------------------------------------------------------------
spawn "$NS_HOME" "$WORK/services.log" "$PROBE" serve "$SVC_TCP" "$SVC_UDP" 1.5

cat >"$WORK/haproxy.cfg" <<EOF
global
  maxconn 1000
  nbthread 1
defaults
  mode tcp
  timeout connect 5s
  timeout client 1h
  timeout server 1h
frontend fe
  bind $RELAY_PLAYER_IP:$HAPROXY_PORT
  default_backend be
backend be
  server home $HOME_IP:$SVC_TCP
EOF
spawn "$NS_RELAY" "$WORK/haproxy.log" haproxy -db -q -f "$WORK/haproxy.cfg"

mkdir -p "$WORK/ssh"
ssh-keygen -q -t ed25519 -N "" -f "$WORK/ssh/host"
ssh-keygen -q -t ed25519 -N "" -f "$WORK/ssh/user"
cp "$WORK/ssh/user.pub" "$WORK/ssh/authorized_keys"
cat >"$WORK/ssh/sshd_config" <<EOF
Port $SSHD_PORT
ListenAddress $RELAY_HOME_IP
HostKey $WORK/ssh/host
PidFile $WORK/ssh/sshd.pidfile
AuthorizedKeysFile $WORK/ssh/authorized_keys
StrictModes no
UsePAM no
PermitRootLogin yes
PasswordAuthentication no
AllowTcpForwarding yes
GatewayPorts clientspecified
Ciphers aes128-gcm@openssh.com
EOF
spawn "$NS_RELAY" "$WORK/ssh/sshd.log" /usr/sbin/sshd -D -e -f "$WORK/ssh/sshd_config"

# The simulator: its API on the relay namespace's loopback (reached from home through a DNAT
# rule of that namespace), its relay node on the relay's address of the home link.
cat >"$WORK/scenario.json" <<EOF
{"relays": ["$RELAY_HOME_IP"],
 "settings": {"device_code_interval": 1, "device_code_expires_in": 600},
 "plans": [{"id": "plan_pro", "name": "PRO", "tunnel_limit": 25, "single_active_device": false}],
 "accounts": [{"email": "bench@veldrift.test", "username": "bench", "password": "bench-password",
   "plan": "plan_pro", "demo": true,
   "tunnels": [
     {"name": "bench", "protocol": "both", "local_port": $SVC_TCP, "remote_port": $TUNNEL_PORT, "node_name": "local-1"},
     {"name": "other", "protocol": "tcp", "local_port": $SVC_TCP, "remote_port": $OTHER_PORT, "node_name": "local-1"}]}]}
EOF
spawn "$NS_RELAY" "$WORK/sim.log" "$SIM" --scenario "$WORK/scenario.json" --port "$API_PORT" --ready-file "$WORK/ready.json"
ip netns exec "$NS_RELAY" sysctl -qw net.ipv4.conf.all.route_localnet=1
ip netns exec "$NS_RELAY" nft -f - <<EOF
table ip pathbench {
  chain prerouting {
    type nat hook prerouting priority dstnat;
    ip daddr $RELAY_HOME_IP tcp dport $API_PORT dnat to 127.0.0.1:$API_PORT
  }
}
EOF
for _ in $(seq 100); do [ -s "$WORK/ready.json" ] && break; sleep 0.1; done
[ -s "$WORK/ready.json" ] || { echo "vdft-sim did not start:" >&2; cat "$WORK/sim.log" >&2; exit 1; }

# The tunnels' local service (TCP and UDP on one port, as a "both" tunnel has it) is on home's
# loopback; haproxy and direct routing reach the same service on home's link address.
vdft_home() {
  HOME=$WORK/home VDFT_DEV=1 VDFT_API_BASE=http://$RELAY_HOME_IP:$API_PORT NO_COLOR=1 \
    timeout 60 ip netns exec "$NS_HOME" "${PIN[@]}" "$VDFT" "$@"
}
mkdir -p "$WORK/home"
spawn "$NS_HOME" "$WORK/ssh/ssh.log" ssh -N -F /dev/null -i "$WORK/ssh/user" -o StrictHostKeyChecking=no \
  -o UserKnownHostsFile=/dev/null -o ExitOnForwardFailure=yes -o BatchMode=yes -c aes128-gcm@openssh.com \
  -p "$SSHD_PORT" -R "$RELAY_PLAYER_IP:$SSH_FWD_PORT:127.0.0.1:$SVC_TCP" "root@$RELAY_HOME_IP"
{ vdft_home login && vdft_home connect bench --detach && vdft_home connect other --detach; } >"$WORK/vdft.log" 2>&1 ||
  { echo "vdft did not start:" >&2; cat "$WORK/vdft.log" >&2; exit 1; }
DAEMON_PID=$(sed -n 's/.*"pid": *\([0-9]*\).*/\1/p' "$WORK/home/.veldrift/daemon.json")

declare -A TCP_TARGET=(
  [direct]="$HOME_IP $SVC_TCP" [haproxy]="$RELAY_PLAYER_IP $HAPROXY_PORT" [ssh]="$RELAY_PLAYER_IP $SSH_FWD_PORT"
  [vdft]="$RELAY_HOME_IP $TUNNEL_PORT" [vdft-other]="$RELAY_HOME_IP $OTHER_PORT")
declare -A UDP_TARGET=([direct]="$HOME_IP $SVC_UDP" [vdft]="$RELAY_HOME_IP $TUNNEL_PORT")
# Every client is bounded: a path that hangs costs its figure, not the run.
player() { timeout 90 ip netns exec "$NS_PLAYER" "${PIN[@]}" "$PROBE" "$@"; }
for p in "${!TCP_TARGET[@]}"; do
  # shellcheck disable=SC2086
  player waitecho ${TCP_TARGET[$p]} 30 || { echo "path $p does not relay" >&2; exit 1; }
done
for p in "${!UDP_TARGET[@]}"; do
  # shellcheck disable=SC2086
  player waitudp ${UDP_TARGET[$p]} 30 || { echo "UDP path $p does not relay" >&2; exit 1; }
done
if [ -n "${PATH_BENCH_PAUSE:-}" ]; then
  echo "DAEMON_PID $DAEMON_PID (namespace $NS_HOME)" >&2
  sleep "$PATH_BENCH_PAUSE"
fi

# --- profile of the vdft path under load (PATH_BENCH_PROFILE=1 runs this instead of the table) ------
# Where a 1-byte message waits while a bulk transfer runs home→player through the same tunnel:
# `ss -tmi` of the daemon's control socket, of the service→daemon loopback connection and of
# the relay node's socket towards the player every 250 ms; the sizes of the daemon's gather
# writes to the control socket (strace, 3 s); then the worker's queues read with gdb (each
# snapshot stops the daemon for a moment, so they come last and the probe's figures are
# taken before them).
profile_vdft() {
  local P=$WORK/profile-${CASE//[ ,%]/_}
  mkdir -p "$P"
  local secs=50
  # shellcheck disable=SC2086
  player down ${TCP_TARGET[vdft]} "$secs" 2 1 >"$P/bulk.json" &
  local bulk=$!
  sleep 2
  # shellcheck disable=SC2086
  player tcpprobe ${TCP_TARGET[vdft]} 10 "$PROBE_RATE" "$PROBE_WAIT" >"$P/probe.json" &
  local probe=$!
  for i in $(seq 40); do
    ip netns exec "$NS_HOME" ss -tmin >"$P/home-$i.txt"
    ip netns exec "$NS_RELAY" ss -tmin >"$P/relay-$i.txt"
    ss_pick "$P/home-$i.txt" "" ":9000\$" control >>"$P/control.jsonl"
    ss_pick "$P/home-$i.txt" ":$SVC_TCP\$" "^127\\." service >>"$P/service.jsonl"
    ss_pick "$P/relay-$i.txt" ":$TUNNEL_PORT\$" "^$PLAYER_IP:" node >>"$P/node.jsonl"
    sleep 0.25
  done
  wait "$probe" || true
  # The control socket under load: the one with the largest Send-Q, its fd from ss -p.
  local fd
  fd=$(ip netns exec "$NS_HOME" ss -Htnp "dport = :9000" | sort -k3 -n -r | head -1 | sed -n 's/.*fd=\([0-9]*\).*/\1/p')
  timeout 3 strace -f -qq -e trace=sendmsg,writev,write -p "$DAEMON_PID" -o "$P/strace.txt" 2>/dev/null || true
  # The symbols are read before attaching and the first calls are let through (500, under a
  # second at the full rate; 30 on a lossy link, where the writer takes some 15 frames a
  # second), so the moment the daemon stood still for the attach (the socket drains, credit
  # comes back and the queue refills) is over before a snapshot is taken. The deque's and the map's sizes by
  # hand: their size() is inlined, gdb cannot call it.
  # (The reliable frame count is the scheduler's own field.)
  local skip=500
  [ "$loss" != 0 ] && skip=30
  cat >"$P/queues.gdb" <<EOF
set pagination off
attach $DAEMON_PID
set \$calls = 0
break vdft::tunnel::Worker::nextSendItem if this->cfg_.remotePort == $TUNNEL_PORT && this->cfg_.protocol._M_dataplus._M_p[0] == 't' && (\$calls = \$calls + 1) > $skip
continue
printf "{\"pending_bytes\":%ld,\"pending_frames\":%ld,\"send_queue\":%lu,\"connections\":%lu}\n", this->pendingBytesTotal_._M_i, this->pendingFramesTotal_._M_i, this->sched_.reliable_, this->localConns_._M_t._M_impl._M_node_count
delete
detach
EOF
  for i in 1 2 3 4 5 6; do
    timeout 15 gdb -q -batch -nx -x "$P/queues.gdb" "$VDFT" 2>>"$P/gdb.log" | tee -a "$P/gdb.log" | grep '^{"pending' >>"$P/queues.jsonl" || true
    sleep 0.7
  done
  wait "$bulk" || true
  {
    echo "## Profile of the vdft path under load ($CASE, $(nproc) cores${PATH_BENCH_CPUS:+, pinned to CPUs $PATH_BENCH_CPUS})"
    echo
    echo "bulk home→player: $(cat "$P/bulk.json")"
    echo "TCP probe under that load (round trips in ms): $(cat "$P/probe.json")"
    echo
    for f in control service node; do
      echo "$f socket, $(wc -l <"$P/$f.jsonl") samples: $(awk '
        { for (k in v) delete v[k]
          n = split($0, kv, ",")
          for (i = 1; i <= n; i++) { split(kv[i], p, ":"); gsub(/[{}"]/, "", p[1]); gsub(/[{}"]/, "", p[2]); v[p[1]] = p[2] }
          sq[NR] = v["sendq"] + 0; ns[NR] = v["notsent"] + 0; tb = v["tb"]; cw[NR] = v["cwnd"] + 0 }
        function med(a, m,   i, j, t, b) { for (i = 1; i <= m; i++) b[i] = a[i]
          for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++) if (b[j] < b[i]) { t = b[i]; b[i] = b[j]; b[j] = t }
          return b[int((m + 1) / 2)] }
        function mx(a, m,   i, r) { r = a[1]; for (i = 2; i <= m; i++) if (a[i] > r) r = a[i]; return r }
        END { if (NR == 0) exit
          printf "Send-Q median %d KiB (max %d), not yet sent median %d KiB (max %d), cwnd median %d, send buffer %d KiB",
            med(sq, NR) / 1024, mx(sq, NR) / 1024, med(ns, NR) / 1024, mx(ns, NR) / 1024, med(cw, NR), tb / 1024 }' "$P/$f.jsonl")"
    done
    echo
    if [ -n "$fd" ] && [ -s "$P/strace.txt" ]; then
      echo "writes to the control socket (fd $fd) in 3 s of strace: $(awk -v fd="$fd" '
        $0 ~ "(sendmsg|writev|write)\\(" fd "," && match($0, /= [0-9]+$/) {
          n++; b = substr($0, RSTART + 2) + 0; s += b; if (b < 16384) small++
          if (match($0, /msg_iovlen=[0-9]+/)) iov += substr($0, RSTART + 11, RLENGTH - 11) }
        END { if (n) printf "%d writes, %.1f KiB average, %d under 16 KiB, %.1f buffers per write on average", n, s / n / 1024, small, iov / n
              else printf "none seen" }' "$P/strace.txt")"
    fi
    echo
    echo "worker queues (gdb, the loaded worker's writer about to take a frame):"
    sed 's/^/    /' "$P/queues.jsonl"
  } | tee "$WORK/profile.md"
}

# --- measuring --------------------------------------------------------------------------------------
CASE=""
record() {  # rep path kind json-file
  local r
  r=$(tail -n 1 "$4")
  [ -n "$r" ] || r='{"error":"no output"}'
  echo "{\"case\":\"$CASE\",\"rep\":$1,\"path\":\"$2\",\"kind\":\"$3\",\"t\":$((SECONDS - START)),\"r\":$r}" >>"$RESULTS"
}
# Until nothing is left in the sending sockets of home and relay (an earlier transfer's tail
# would load the next measurement), at most 20 s.
wait_quiet() {
  for _ in $(seq 100); do
    local q
    q=$( { ip netns exec "$NS_HOME" ss -Htn; ip netns exec "$NS_RELAY" ss -Htn; } | awk '{s += $3} END {print s + 0}')
    [ "$q" -lt 16384 ] && return 0
    sleep 0.2
  done
}
# The socket with the largest Send-Q among those whose local and peer addresses match, from a
# `ss -tmin` snapshot, as the "r" object of a record.
ss_pick() {  # file local-regex peer-regex label
  awk -v L="$2" -v P="$3" -v label="$4" '
    /^ESTAB/ { cur = ($4 ~ L && $5 ~ P); q = $3; next }
    cur && /skmem/ {
      cur = 0
      if (found && q <= bestq) next
      found = 1; bestq = q; tb = ""; cwnd = ""; rtt = ""; notsent = 0
      if (match($0, /skmem:\([^)]*\)/)) { s = substr($0, RSTART, RLENGTH); if (match(s, /,tb[0-9]+/)) tb = substr(s, RSTART + 3, RLENGTH - 3) }
      if (match($0, / cwnd:[0-9]+/)) cwnd = substr($0, RSTART + 6, RLENGTH - 6)
      if (match($0, / rtt:[0-9.]+/)) rtt = substr($0, RSTART + 5, RLENGTH - 5)
      if (match($0, / notsent:[0-9]+/)) notsent = substr($0, RSTART + 9, RLENGTH - 9)
    }
    END {
      if (!found) { print "{\"socket\":\"" label " (none)\"}"; exit }
      printf "{\"socket\":\"%s\",\"sendq\":%d,\"notsent\":%d", label, bestq, notsent
      if (tb != "") printf ",\"tb\":%d", tb
      if (cwnd != "") printf ",\"cwnd\":%d", cwnd
      if (rtt != "") printf ",\"rtt\":%s", rtt
      print "}"
    }' "$1"
}
snapshot() {  # rep path
  local base=$WORK/ss-${CASE// /_}-$2
  ip netns exec "$NS_HOME" ss -tmin >"$base-home.txt"
  ip netns exec "$NS_RELAY" ss -tmin >"$base-relay.txt"
  local h=$base-home.txt r=$base-relay.txt
  case "$2" in
    direct) ss_pick "$h" ":$SVC_TCP\$" "^$PLAYER_IP:" "service → player" >"$base.pick1" ;;
    haproxy) ss_pick "$h" ":$SVC_TCP\$" "^$RELAY_HOME_IP:" "service → haproxy" >"$base.pick1"
             ss_pick "$r" ":$HAPROXY_PORT\$" "^$PLAYER_IP:" "haproxy → player" >"$base.pick2" ;;
    ssh) ss_pick "$h" "" ":$SSHD_PORT\$" "ssh client → sshd" >"$base.pick1"
         ss_pick "$h" ":$SVC_TCP\$" "^127\\." "service → ssh client (loopback)" >"$base.pick2" ;;
    vdft) ss_pick "$h" "" ":9000\$" "daemon control socket → relay node" >"$base.pick1"
          ss_pick "$h" ":$SVC_TCP\$" "^127\\." "service → daemon (loopback)" >"$base.pick2"
          ss_pick "$r" ":$TUNNEL_PORT\$" "^$PLAYER_IP:" "relay node → player" >"$base.pick3" ;;
  esac
  for f in "$base".pick*; do record "$1" "$2" ss "$f"; done
}

LOAD_SECONDS=9 LOAD_WARMUP=2 PROBE_RATE=50 IDLE_SECONDS=6 UP_SECONDS=5 FAIR_SECONDS=8 PROBE_WAIT=5
# Probes during a path's bulk transfer: that path's, and on vdft also UDP through the same
# tunnel and TCP through the other tunnel.
probes_for() {
  case "$1" in
    direct) echo "direct:tcp direct:udp" ;;
    vdft) echo "vdft:tcp vdft:udp vdft-other:tcp" ;;
    *) echo "$1:tcp" ;;
  esac
}
run_probes() {  # rep kind-prefix seconds probe...
  local rep=$1 prefix=$2 secs=$3; shift 3
  local pids=() files=() p proto
  for spec in "$@"; do
    p=${spec%%:*} proto=${spec##*:}
    local out=$WORK/probe-$p-$proto.json
    if [ "$proto" = tcp ]; then
      # shellcheck disable=SC2086
      player tcpprobe ${TCP_TARGET[$p]} "$secs" "$PROBE_RATE" "$PROBE_WAIT" >"$out" &
    else
      # shellcheck disable=SC2086
      player udpprobe ${UDP_TARGET[$p]} "$secs" "$PROBE_RATE" "$PROBE_WAIT" 100 >"$out" &
    fi
    pids+=($!) files+=("$p:$proto:$out")
  done
  wait "${pids[@]}" || true
  for f in "${files[@]}"; do
    IFS=: read -r p proto out <<<"$f"
    record "$rep" "$p" "${prefix}_$proto" "$out"
  done
}

# The link as measured: the probe's round trip idle, the payload rate a UDP flood at 80 Mbit/s
# gets through home→player, and the extra delay (median) a probe sees while the flood keeps
# the queue full (the queue's size over the rate; the flood covers 3 of the probe's 4 s).
link_check() {
  player udpprobe "$HOME_IP" "$SVC_UDP" 2 50 1 100 >"$WORK/link-idle.json"
  player udpsink "$FLOOD_PORT" 5 >"$WORK/link-sink.json" &
  local sink=$!
  player udpprobe "$HOME_IP" "$SVC_UDP" 4 50 2 100 >"$WORK/link-load.json" &
  local probe=$!
  sleep 0.5
  timeout 30 ip netns exec "$NS_HOME" "${PIN[@]}" "$PROBE" flood "$PLAYER_IP" "$FLOOD_PORT" 3 80 1400 >"$WORK/link-flood.json"
  wait "$sink" "$probe" || true
  local base full payload
  base=$(sed -n 's/.*"p50":\([0-9.]*\).*/\1/p' "$WORK/link-idle.json")
  full=$(sed -n 's/.*"p50":\([0-9.]*\).*/\1/p' "$WORK/link-load.json")
  payload=$(sed -n 's/.*"payload_mbit":\([0-9.-]*\).*/\1/p' "$WORK/link-sink.json")
  echo "{\"base_rtt\":${base:-null},\"queue_ms\":$(awk -v m="${full:-0}" -v b="${base:-0}" 'BEGIN{print m - b}'),\"payload_mbit\":${payload:-null}}" >"$WORK/link.json"
  record 0 link link "$WORK/link.json"
  wait_quiet
}

START=$SECONDS
if [ -n "${PATH_BENCH_PROFILE:-}" ]; then
  for loss in $LOSSES; do
    if [ "$loss" = 0 ]; then CASE="${CC_ALG^^}, no loss"; else CASE="${CC_ALG^^}, $loss % loss"; fi
    stop_pid "$(cat "$WORK/hr.wf.pid")"
    # shellcheck disable=SC2046
    wirefilter_start hr "$NS_RELAY" $(home_link_args "$loss")
    sleep 1
    profile_vdft
    wait_quiet
  done
  exit 0
fi
for loss in $LOSSES; do
  if [ "$loss" = 0 ]; then CASE="${CC_ALG^^}, no loss"; else CASE="${CC_ALG^^}, $loss % loss"; fi
  echo "case: $CASE" >&2
  stop_pid "$(cat "$WORK/hr.wf.pid")"
  # shellcheck disable=SC2046
  wirefilter_start hr "$NS_RELAY" $(home_link_args "$loss")
  sleep 1
  link_check
  for rep in $(seq "$REPS"); do
    echo "  repetition $rep ($((SECONDS - START)) s)" >&2
    # shellcheck disable=SC2046
    run_probes "$rep" idle "$IDLE_SECONDS" direct:tcp direct:udp haproxy:tcp ssh:tcp vdft:tcp vdft:udp vdft-other:tcp
    for p in direct haproxy ssh vdft; do
      # shellcheck disable=SC2086
      player down ${TCP_TARGET[$p]} "$LOAD_SECONDS" "$LOAD_WARMUP" 1 >"$WORK/bulk.json" &
      bulk=$!
      sleep "$LOAD_WARMUP"
      if [ "$rep" = 1 ]; then (sleep $(((LOAD_SECONDS - LOAD_WARMUP) / 2)); snapshot "$rep" "$p") & snap=$!; fi
      # shellcheck disable=SC2046
      run_probes "$rep" load "$((LOAD_SECONDS - LOAD_WARMUP))" $(probes_for "$p")
      wait "$bulk" || true
      record "$rep" "$p" bulk_down "$WORK/bulk.json"
      [ "$rep" = 1 ] && wait "$snap"
      wait_quiet
      # shellcheck disable=SC2086
      player up ${TCP_TARGET[$p]} "$UP_SECONDS" >"$WORK/up.json" || true
      record "$rep" "$p" bulk_up "$WORK/up.json"
      wait_quiet
    done
    for p in direct vdft; do
      # shellcheck disable=SC2086
      player down ${TCP_TARGET[$p]} "$FAIR_SECONDS" "$LOAD_WARMUP" 2 >"$WORK/fair.json"
      record "$rep" "$p" fair "$WORK/fair.json"
      wait_quiet
    done
  done
done
echo "measured in $((SECONDS - START)) s on $(nproc) cores${PATH_BENCH_CPUS:+ (pinned to CPUs $PATH_BENCH_CPUS)}" >&2
# What the daemon said about the load (a closed connection would spoil its figures).
echo "daemon.log: $(grep -c 'send queue congested' "$WORK/home/.veldrift/daemon.log" || true) congestion lines, $(grep -c 'slow consumer\|writer stalled\|queue full' "$WORK/home/.veldrift/daemon.log" || true) connections closed for slowness" >&2
"$PROBE" report "$RESULTS" | tee "$WORK/report.md"
if [ -n "${PATH_BENCH_KEEP:-}" ]; then echo "work directory: $WORK" >&2; fi

#!/usr/bin/env bash
# Builds and runs the product-path benchmark (bench/README.md explains the figures): the
# simulator's relay node and `vdft daemon` started by `vdft connect --detach`, side by side with
# haproxy, ssh -R and nginx's UDP stream proxy. The references are installed here with apt-get
# when missing and are never dependencies of the build or the tests. Runs in a private network
# namespace so that its relay node (127.0.0.2:9000) meets nothing else on this machine.
set -euo pipefail
# Extra arguments go to product_bench, e.g. --before DIR (an earlier build's vdft and vdft-sim).
cd "$(dirname "$0")/.."
sudo_cmd=""
[ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
need=()
command -v haproxy >/dev/null || need+=(haproxy)
command -v nginx >/dev/null || need+=(nginx-light)
[ -e /usr/lib/nginx/modules/ngx_stream_module.so ] || need+=(libnginx-mod-stream)
[ -x /usr/sbin/sshd ] || need+=(openssh-server)
command -v ssh >/dev/null || need+=(openssh-client)
if [ ${#need[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null 2>&1 ||
    { $sudo_cmd apt-get update -qq && $sudo_cmd apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null; }
fi
$sudo_cmd mkdir -p /run/sshd
export CCACHE_BASEDIR="$PWD"
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVDFT_BUILD_TESTS=OFF -DVDFT_BUILD_BENCH=ON >/dev/null
# At most four compile jobs: the machine is shared.
cmake --build build-bench >&2 -j 4 --target product_bench vdft vdft-sim
args=(build-bench --haproxy "$(command -v haproxy)" --nginx "$(command -v nginx)"
      --nginx-stream-module /usr/lib/nginx/modules/ngx_stream_module.so
      --sshd /usr/sbin/sshd --ssh "$(command -v ssh)" --ssh-keygen "$(command -v ssh-keygen)" "$@")
# PRODUCT_BENCH_CPUS=<list> (taskset's form, e.g. 2,3) runs every process of the run on those
# CPUs only: a machine of that many cores, where the paths' processes compete for them.
pin=()
[ -n "${PRODUCT_BENCH_CPUS:-}" ] && pin=(taskset -c "$PRODUCT_BENCH_CPUS")
# Bounded: the whole run takes a few minutes; a hung path ends it.
exec "${pin[@]}" $sudo_cmd timeout 900 unshare -n bash -c 'ip link set lo up && exec "$@"' bench ./build-bench/bench/product_bench "${args[@]}"

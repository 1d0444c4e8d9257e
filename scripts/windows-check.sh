#!/usr/bin/env bash
# Cross-checks the Windows code with MinGW-w64: compiles every source file that carries
# Win32 code, then builds the stand-in service and the Win32 checks (tests/windows/smoke.cpp)
# and, when Wine is installed, runs them. Usage: scripts/windows-check.sh [build-dir]
# The whole program is built for Windows by scripts/windows-build.sh and run under Wine by
# scripts/windows-main-job.sh; these checks exercise the Win32 code paths one by one.
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-build-windows}"
cxx="$(command -v x86_64-w64-mingw32-g++-posix || true)"
if [[ -z "$cxx" ]]; then
  echo "x86_64-w64-mingw32-g++-posix not found (apt-get install g++-mingw-w64-x86-64-posix)" >&2
  exit 1
fi
mkdir -p "$out/include/vdft"
# Header-only libraries come from the host's packages; nothing else of /usr/include is used.
for lib in fmt nlohmann asio spdlog; do ln -sfn "/usr/include/$lib" "$out/include/$lib"; done
ln -sfn /usr/include/asio.hpp "$out/include/asio.hpp"
sed -e 's/@[A-Z_]*@//g' cmake/build_settings.hpp.in >"$out/include/vdft/build_settings.hpp"
flags=(-std=c++2b -O1 -Wall -Wextra -Wno-unused-parameter -Werror -DFMT_HEADER_ONLY -DSPDLOG_HEADER_ONLY -DSPDLOG_FMT_EXTERNAL -DASIO_STANDALONE -D_WIN32_WINNT=0x0A00
       -Isrc -I"$out/include" -isystem "$out/include")

# Every file with Win32 code, plus those the checks link.
compile=(
  src/base/error.cpp src/base/error_text.cpp src/base/strings.cpp src/base/json.cpp src/base/file.cpp src/base/win_text.cpp
  src/base/log.cpp src/base/log_os.cpp src/base/terminal_text.cpp
  src/platform/process.cpp src/platform/windows.cpp src/platform/host.cpp src/platform/terminal.cpp
  src/platform/system_program.cpp src/platform/file_lock.cpp src/platform/desktop.cpp
  src/ipc/server.cpp src/ipc/wire.cpp src/ipc/client.cpp src/nethernet/stream.cpp src/nethernet/resolve.cpp
  src/private/endpoint_client.cpp src/private/protocol.cpp src/private/scm_win32.cpp
  src/private/windows_service.cpp src/private/tool.cpp src/private/service_control.cpp src/private/fsutil.cpp
  src/private/token_win32.cpp src/private/elevation.cpp src/private/elevation_result_win32.cpp src/private/platform_windows.cpp
  src/private/platform_common.cpp src/private/install.cpp src/private/service_config.cpp
  src/private/identity_store.cpp
  src/private/journal.cpp src/private/forwarding.cpp
  src/config/credentials.cpp src/config/paths.cpp
  src/autostart/backends.cpp src/autostart/definitions.cpp src/notify/notify.cpp
  src/nethernet/adapter_relay.cpp src/cli/layout.cpp src/cli/account.cpp src/cli/daemon_control.cpp
  src/base/signal.cpp src/platform/interrupt.cpp
  src/tunnel/udp_batch.cpp src/tunnel/drop_counter.cpp
  src/platform/stoppable_process.cpp src/platform/executable.cpp src/update/swap.cpp src/platform/listen_socket.cpp
)
mkdir -p "$out/obj"
export CXX_WIN="$cxx" OUT_WIN="$out" FLAGS_WIN="${flags[*]}"
# shellcheck disable=SC2016
printf '%s\n' "${compile[@]}" | xargs -P "${JOBS:-$(nproc)}" -n 1 bash -c \
  'obj="$OUT_WIN/obj/${0//\//_}.o"; $CXX_WIN $FLAGS_WIN -c "$0" -o "$obj"'
echo "compiled ${#compile[@]} files for Windows"

# The socket layer refuses the C runtime's close in every file that includes it: a socket
# closed that way leaks. This must not compile.
printf '#include "platform/socket_os.hpp"\nint f(int sock) { return ::close(sock); }\n' >"$out/close-on-socket.cpp"
if "$cxx" "${flags[@]}" -c "$out/close-on-socket.cpp" -o "$out/obj/close-on-socket.o" 2>"$out/close-on-socket.log"; then
  echo "::close on a socket compiled: the socket layer no longer refuses it" >&2
  exit 1
fi
grep -q "closeSocket" "$out/close-on-socket.log" || { cat "$out/close-on-socket.log" >&2; exit 1; }
echo "::close on a socket is refused at compile time"

objs() { for src in "$@"; do echo "$out/obj/${src//\//_}.o"; done; }
common=(src/base/error.cpp src/base/error_text.cpp src/base/strings.cpp src/base/json.cpp src/base/file.cpp src/base/win_text.cpp
        src/platform/process.cpp src/platform/system_program.cpp src/platform/windows.cpp src/private/protocol.cpp src/private/tool.cpp
        src/private/fsutil.cpp src/private/service_config.cpp src/private/endpoint_client.cpp)
# shellcheck disable=SC2046
"$cxx" "${flags[@]}" -static tools/private_standin/main.cpp \
  $(objs "${common[@]}" src/private/identity_store.cpp src/private/journal.cpp src/private/forwarding.cpp) \
  -o "$out/vdft-private-standin.exe" -ladvapi32 -lbcrypt -lshell32 -lole32 -luuid
# shellcheck disable=SC2046
"$cxx" "${flags[@]}" -static tests/windows/smoke.cpp tests/windows/smoke_user.cpp tests/windows/smoke_sockets.cpp tests/windows/smoke_log.cpp \
  $(objs "${common[@]}" src/private/scm_win32.cpp src/private/windows_service.cpp \
    src/private/service_control.cpp src/private/token_win32.cpp src/private/elevation.cpp src/private/elevation_result_win32.cpp src/platform/host.cpp \
    src/base/signal.cpp src/platform/interrupt.cpp src/platform/terminal.cpp src/platform/file_lock.cpp \
    src/platform/stoppable_process.cpp src/platform/executable.cpp src/update/swap.cpp src/base/log.cpp src/base/log_os.cpp src/base/terminal_text.cpp) \
  -o "$out/vdft-windows-smoke.exe" -ladvapi32 -lbcrypt -lws2_32 -lshell32 -lole32 -luuid
echo "built $out/vdft-windows-smoke.exe and $out/vdft-private-standin.exe"

# The name resolver needs c-ares built for Windows (scripts/windows-deps.sh); its check is
# built and run when that build is in the cache, and skipped otherwise.
cares="$(ls -d "${VDFT_MINGW_CACHE:-$HOME/.cache/vdft-mingw}"/*/lib/libcares.a 2>/dev/null | head -1 || true)"
resolver_exe=""
if [[ -n "$cares" ]]; then
  cares_prefix="$(dirname "$(dirname "$cares")")"
  "$cxx" "${flags[@]}" -DCARES_STATICLIB -isystem "$cares_prefix/include" -static tests/windows/resolver_check.cpp \
    src/platform/resolver.cpp src/platform/resolver_loop.cpp src/platform/resolver_system.cpp src/platform/system_lookup.cpp \
    src/platform/address_order.cpp src/platform/hosts_file.cpp src/base/error.cpp src/base/error_text.cpp src/base/strings.cpp \
    src/base/win_text.cpp "$cares" -o "$out/vdft-windows-resolver.exe" -lws2_32 -liphlpapi -ladvapi32
  resolver_exe="$out/vdft-windows-resolver.exe"
  echo "built $resolver_exe"
else
  echo "c-ares for Windows not in the cache (scripts/windows-deps.sh): the resolver check is skipped"
fi

wine="$(command -v wine64 || true)"
[[ -z "$wine" && -x /usr/lib/wine/wine64 ]] && wine=/usr/lib/wine/wine64
if [[ -z "$wine" ]]; then
  echo "Wine not installed: the Win32 checks were built but not run"
  exit 0
fi
export WINEPREFIX="${WINEPREFIX:-$PWD/$out/wineprefix}" WINEDEBUG=-all
wineserver="$(dirname "$wine")/wineserver"
# Wine leaves its server and system processes behind; end them with the run.
trap '"$wineserver" -k 2>/dev/null || true' EXIT
timeout 300 "$wine" "$out/vdft-windows-smoke.exe"
[[ -z "$resolver_exe" ]] || timeout 120 "$wine" "$resolver_exe"
# Console control events need a console: Wine makes one of a terminal, which script(1) gives.
# Wine draws on that terminal (spaces become cursor moves), so the exit code tells the result.
if console_out="$(timeout 120 script -qec "\"$wine\" \"$out/vdft-windows-smoke.exe\" --console-signals" /dev/null)"; then
  echo "console control checks passed"
else
  echo "console control checks FAILED:"
  printf '%s\n' "$console_out" | sed -e 's/\x1b\[1C/ /g' -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' | tr -d '\r'
  exit 1
fi

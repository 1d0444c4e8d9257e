#!/usr/bin/env bash
# Cross-builds the Windows program and packs its release archive.
#   scripts/windows-build.sh <version> <outdir>
# builds vdft.exe of <version> with MinGW-w64 (libraries from scripts/windows-deps.sh), checks
# that it imports only Windows' own DLLs, and writes <outdir>/vdft.exe (stripped) and
# <outdir>/vdft-<version>-windows-amd64.zip holding "vdft.exe". The archive is reproducible:
# fixed time stamps and attributes, so the same sources give the same bytes. The last line
# printed is the archive's path.
# Environment: VDFT_WINDOWS_BUILD_DIR (default build-windows-release), JOBS, and whatever
# scripts/windows-deps.sh reads.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ $# -ne 2 || -z "$1" ]]; then
  echo "usage: scripts/windows-build.sh <version> <outdir>" >&2
  exit 2
fi
version="$1"
outdir="$2"
build="${VDFT_WINDOWS_BUILD_DIR:-build-windows-release}"
jobs="${JOBS:-$(( $(nproc) < 4 ? $(nproc) : 4 ))}"
host=x86_64-w64-mingw32

prefix="$(bash scripts/windows-deps.sh | tail -1)"
# Binutils stamps a PE file it rewrites (the stripped stand-in, the stripped program) with this
# time instead of the clock's: the same sources give the same bytes.
export SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-0}"
export CCACHE_BASEDIR="$PWD" CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
# Only the version differs between two builds of one directory: it is a link-time unit, so
# building another version relinks and recompiles nothing else.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" -DVDFT_WINDOWS_PREFIX="$prefix" \
  -DVDFT_VERSION="$version" -DVDFT_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target vdft

# Windows' own DLLs only: anything else would have to ship beside the program.
allowed='^(advapi32|bcrypt|crypt32|iphlpapi|kernel32|msvcrt|mswsock|shell32|user32|ws2_32|ole32|userenv|secur32|normaliz|wldap32)\.dll$'
imports="$("$host-objdump" -p "$build/vdft.exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z')"
if bad="$(grep -Ev "$allowed" <<<"$imports")"; then
  echo "vdft.exe imports DLLs that are not part of Windows: $bad" >&2
  exit 1
fi

mkdir -p "$outdir"
outdir="$(cd "$outdir" && pwd)"
"$host-strip" -o "$outdir/vdft.exe" "$build/vdft.exe"
zip="$outdir/vdft-$version-windows-amd64.zip"
python3 - "$outdir/vdft.exe" "$zip" <<'PY'
import sys, zipfile
src, dst = sys.argv[1], sys.argv[2]
info = zipfile.ZipInfo("vdft.exe", date_time=(1980, 1, 1, 0, 0, 0))
info.compress_type = zipfile.ZIP_DEFLATED
info.create_system = 0          # MS-DOS attributes: the same whoever packs it
info.external_attr = 0x20       # FILE_ATTRIBUTE_ARCHIVE
with open(src, "rb") as f, zipfile.ZipFile(dst, "w") as z:
    z.writestr(info, f.read(), compresslevel=9)
PY
echo "$zip"

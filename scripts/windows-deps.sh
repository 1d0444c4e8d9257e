#!/usr/bin/env bash
# Builds the static Windows (x86_64-w64-mingw32) libraries that vdft.exe links, from Debian:
# zlib from Debian's MinGW package, libcurl (Schannel TLS), libzip, Brotli's decoder, utf8proc,
# c-ares and OpenSSL's libcrypto from Debian's own source packages (apt-get source), and the
# header-only libraries (fmt, spdlog, nlohmann-json, Asio) copied from the host's packages.
# The result is a prefix in a cache outside any build directory, keyed by the source versions,
# the compiler and this script, so a second run on the same machine rebuilds nothing.
# Usage: scripts/windows-deps.sh        (prints the prefix's path as its last line)
# Environment: VDFT_MINGW_CACHE (default $HOME/.cache/vdft-mingw), JOBS (default min(nproc, 4)).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
host=x86_64-w64-mingw32
cc="$host-gcc-posix"
cache="${VDFT_MINGW_CACHE:-$HOME/.cache/vdft-mingw}"
jobs="${JOBS:-$(( $(nproc) < 4 ? $(nproc) : 4 ))}"
sources=(curl libzip brotli utf8proc c-ares openssl)
log() { echo "windows-deps: [$SECONDS s] $*" >&2; }

as_root() { if [[ "$(id -u)" -eq 0 ]]; then "$@"; else sudo "$@"; fi; }

# Debian's source packages need a deb-src entry for the archive the machine already uses.
ensure_deb_src() {
  local list=/etc/apt/sources.list.d/vdft-deb-src.sources want
  if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
    want="$(sed -n 's/^Types:.*\bdeb\b.*$/Types: deb-src/;p' /etc/apt/sources.list.d/debian.sources)"
  elif [[ -f /etc/apt/sources.list ]]; then
    want="$(grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /')"
    list=/etc/apt/sources.list.d/vdft-deb-src.list
  else
    log "no Debian archive entry found in /etc/apt"; exit 1
  fi
  if [[ ! -f "$list" ]] || [[ "$(cat "$list")" != "$want" ]]; then
    printf '%s\n' "$want" | as_root tee "$list" >/dev/null
    as_root apt-get update -qq
  elif ! apt-get source --print-uris -qq curl >/dev/null 2>&1; then
    as_root apt-get update -qq
  fi
}

ensure_packages() {
  local missing=() p
  for p in g++-mingw-w64-x86-64-posix libz-mingw-w64-dev dpkg-dev cmake ninja-build perl make \
           libfmt-dev libspdlog-dev nlohmann-json3-dev libasio-dev; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [[ ${#missing[@]} -gt 0 ]]; then
    DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

# The exact source version `apt-get source` would fetch (from its .dsc file name).
source_version() {
  apt-get source --print-uris -qq "$1" | awk '$2 ~ /\.dsc$/ {print $2}' | sed -e "s/^$1_//" -e 's/\.dsc$//'
}

ensure_deb_src
ensure_packages

key_text="$(
  for s in "${sources[@]}"; do echo "$s $(source_version "$s")"; done
  for p in libz-mingw-w64-dev libfmt-dev libspdlog-dev nlohmann-json3-dev libasio-dev mingw-w64-x86-64-dev; do
    dpkg-query -W -f='${Package} ${Version}\n' "$p"
  done
  "$cc" --version | head -1
  sha256sum "$0" | cut -d' ' -f1
)"
key="$(printf '%s\n' "$key_text" | sha256sum | cut -c1-16)"
prefix="$cache/$key"
if [[ -f "$prefix/.complete" ]]; then
  log "cached: $prefix"
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [[ -f "$prefix/.complete" ]]; then echo "$prefix"; exit 0; fi
started=$SECONDS
rm -rf "$prefix"
work="$(mktemp -d "$cache/build.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$prefix/include" "$prefix/lib"
printf '%s\n' "$key_text" >"$prefix/versions.txt"

# Header-only libraries: only their own directories, so the cross build never sees /usr/include.
cp -r /usr/include/fmt /usr/include/spdlog /usr/include/nlohmann /usr/include/asio /usr/include/asio.hpp "$prefix/include/"
# zlib: Debian's MinGW build, static library only.
cp /usr/$host/include/zlib.h /usr/$host/include/zconf.h "$prefix/include/"
cp /usr/$host/lib/libz.a "$prefix/lib/"

cd "$work"
for s in "${sources[@]}"; do
  log "fetching $s $(source_version "$s")"
  mkdir "src-$s"
  (cd "src-$s" && apt-get source -qq "$s" >/dev/null 2>&1)
done
srcdir() { find "$work/src-$1" -mindepth 1 -maxdepth 1 -type d | head -1; }
cmake_cross=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$here/../cmake/mingw-w64-x86_64.cmake"
             -DVDFT_WINDOWS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix"
             -DBUILD_SHARED_LIBS=OFF -DZLIB_INCLUDE_DIR="$prefix/include" -DZLIB_LIBRARY="$prefix/lib/libz.a")

# utf8proc and Brotli's decoder are a handful of C files: compiled directly.
log "building utf8proc"
d="$(srcdir utf8proc)"
"$cc" -O2 -DUTF8PROC_STATIC -c "$d/utf8proc.c" -o utf8proc.o
"$host-ar" rcs "$prefix/lib/libutf8proc.a" utf8proc.o
cp "$d/utf8proc.h" "$prefix/include/"

log "building brotli (decoder)"
d="$(srcdir brotli)"
mkdir brotli-obj
for f in "$d"/c/common/*.c "$d"/c/dec/*.c; do
  echo "$f"
done | xargs -P "$jobs" -I{} sh -c '"$0" -O2 -I"$1/c/include" -c "{}" -o "brotli-obj/$(basename "$(dirname "{}")")_$(basename "{}" .c).o"' "$cc" "$d"
"$host-ar" rcs "$prefix/lib/libbrotlicommon.a" brotli-obj/common_*.o
"$host-ar" rcs "$prefix/lib/libbrotlidec.a" brotli-obj/dec_*.o
cp -r "$d/c/include/brotli" "$prefix/include/"

log "building libzip"
d="$(srcdir libzip)"
cmake -S "$d" -B libzip-build "${cmake_cross[@]}" -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
  -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=OFF \
  -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF >/dev/null
cmake --build libzip-build -j "$jobs" >/dev/null
cmake --install libzip-build >/dev/null

log "building c-ares"
d="$(srcdir c-ares)"
# Debian's security fix of inet_net_pton.c names glibc's INADDRSZ, which MinGW lacks.
cmake -S "$d" -B cares-build "${cmake_cross[@]}" -DCMAKE_C_FLAGS=-DINADDRSZ=4 -DCARES_STATIC=ON -DCARES_SHARED=OFF -DCARES_STATIC_PIC=OFF \
  -DCARES_BUILD_TOOLS=OFF -DCARES_BUILD_TESTS=OFF -DCARES_BUILD_CONTAINER_TESTS=OFF -DCARES_INSTALL=ON >/dev/null
cmake --build cares-build -j "$jobs" >/dev/null
cmake --install cares-build >/dev/null

log "building libcurl (Schannel)"
d="$(srcdir curl)"
cmake -S "$d" -B curl-build "${cmake_cross[@]}" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
  -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_WINDOWS_SSPI=ON -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON \
  -DCURL_DISABLE_LDAPS=ON -DCURL_ZLIB=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF \
  -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DCURL_CA_PATH=none \
  -DCURL_CA_BUNDLE=none -DENABLE_UNIX_SOCKETS=OFF >/dev/null
cmake --build curl-build -j "$jobs" >/dev/null
cmake --install curl-build >/dev/null

log "building OpenSSL (libcrypto only)"
d="$(srcdir openssl)"
# Only SHA-256, HMAC-SHA1, Ed25519, the random source and constant-time compare are used;
# the rest is left out to keep the build short.
(cd "$d" && CC="$cc" AR="$host-ar" RANLIB="$host-ranlib" RC="$host-windres" \
  perl Configure mingw64 no-shared no-module no-tests no-engine no-dso no-legacy \
    no-ui-console no-async no-comp no-ct no-ocsp no-ts no-cms no-srp no-psk no-rfc3779 no-sock no-dgram \
    no-aria no-bf no-blake2 no-camellia no-cast no-des no-dh no-dsa no-idea no-md4 no-mdc2 no-ocb \
    no-rc2 no-rc4 no-rmd160 no-scrypt no-seed no-siphash no-siv no-sm2 no-sm3 no-sm4 no-whirlpool \
    no-ec2m no-gost no-srtp no-ssl no-tls no-dtls \
    --prefix="$prefix" --libdir=lib >/dev/null
  make -j "$jobs" build_generated >/dev/null
  make -j "$jobs" libcrypto.a >/dev/null)
cp "$d/libcrypto.a" "$prefix/lib/"
mkdir -p "$prefix/include/openssl"
cp "$d"/include/openssl/*.h "$prefix/include/openssl/"

touch "$prefix/.complete"
log "built $prefix in $((SECONDS - started)) s"
echo "$prefix"

#!/usr/bin/env bash
# Builds a release of vdft: an optimised, stripped program of the given version, and in dist/
#   vdft-<version>-linux-amd64.zip    the executable "vdft" (what `vdft update` downloads)
#   vdft_<version>_amd64.deb          the Debian package
#   vdft-<version>-windows-amd64.zip  "vdft.exe", when the Windows build is available
#   checksums.txt                     "<sha256>  <file name>" per file, the updater's format
# The same sources and version give byte-identical files: every time stamp is
# SOURCE_DATE_EPOCH (default: the last commit's time), entries are sorted, owners and modes
# are fixed, and the compiler drops the build's paths.
#
# Usage: scripts/release.sh <version>
# Environment: VDFT_RELEASE_BUILD  build directory (default build-release)
#              VDFT_DIST           output directory (default dist)
#              JOBS                parallel compile jobs (default 4)
#              VDFT_RELEASE_WINDOWS=0  leave out the Windows archive
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
version="${1:-}"
# The one version form, also the build's and the program's (cmake/version_form.cmake).
if ! VDFT_VERSION_CHECK="$version" cmake -P "$root/cmake/version_form.cmake" >/dev/null 2>&1; then
  echo "usage: scripts/release.sh <version>   (1 to 64 characters: a digit first, then letters, digits," \
    ". + ~, ending in a letter or digit, no '..'; e.g. 1.4.0)" >&2
  exit 2
fi

build="$(realpath -m "${VDFT_RELEASE_BUILD:-$root/build-release}")"
dist="$(realpath -m "${VDFT_DIST:-$root/dist}")"
jobs="${JOBS:-4}"
if [[ -z "${SOURCE_DATE_EPOCH:-}" ]]; then
  SOURCE_DATE_EPOCH="$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 1)"
fi
export SOURCE_DATE_EPOCH
# zip stores local time; sort orders and tool messages must not depend on the locale.
export TZ=UTC LC_ALL=C
umask 022

note() { echo "release: $*" >&2; }

# --- The Linux program ------------------------------------------------------------------
export CCACHE_BASEDIR="$root" CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
# The last matching map wins: the build directory (often inside the source tree) comes last.
prefix_maps="-ffile-prefix-map=$root/= -ffile-prefix-map=$build/="
# Debian's hardening defaults.
hardening="-fstack-protector-strong -D_FORTIFY_SOURCE=2 -fcf-protection"
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release \
  -DVDFT_VERSION="$version" \
  -DVDFT_BUILD_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="$prefix_maps $hardening" \
  -DCMAKE_EXE_LINKER_FLAGS="-Wl,--build-id=sha1 -Wl,--as-needed -Wl,-O1 -Wl,-z,relro -Wl,-z,now" >/dev/null
cmake --build "$build" -j "$jobs" --target vdft vdft_package_files

stage="$build/stage"
out="$stage/out"
rm -rf "$stage"
mkdir -p "$out"

pkg="$stage/deb"
DESTDIR="$pkg" cmake --install "$build" --prefix /usr --strip >/dev/null
exe="$pkg/usr/bin/vdft"
# The compiler's identification strings are of no use in a release.
objcopy --remove-section=.comment "$exe"

# A private home with a fresh update-check stamp: the program makes no release check here.
home="$stage/home"
mkdir -p -m 700 "$home/.veldrift"
printf '%s' "$(date +%s)" >"$home/.veldrift/last_update_check"
got="$(env -u VDFT_DEV HOME="$home" "$exe" version | head -n 1)"
if [[ "$got" != "vdft v$version" ]]; then
  echo "release: the built program reports '$got', expected 'vdft v$version'" >&2
  exit 1
fi

# Fixed modes and times for everything that goes into an archive.
normalise() {
  find "$1" -type d -exec chmod 0755 {} +
  find "$1" -type f -exec chmod 0644 {} +
  local x
  for x in "${@:2}"; do chmod 0755 "$x"; done
  find "$1" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
}

# One zip holding one executable; -X leaves out the extra attributes (owner, access times).
zip_one() {  # archive, file
  local dir
  dir="$(dirname "$2")"
  (cd "$dir" && zip -X -9 -q "$1" "$(basename "$2")")
}

linux_zip="vdft-$version-linux-amd64.zip"
mkdir -p "$stage/linux"
cp "$exe" "$stage/linux/vdft"
normalise "$stage/linux" "$stage/linux/vdft"
zip_one "$out/$linux_zip" "$stage/linux/vdft"

# --- The Debian package -----------------------------------------------------------------
deb="vdft_${version}_amd64.deb"
# Tells the program that the package manager owns this installation (src/update/ownership).
install -d "$pkg/usr/lib/vdft"
cat >"$pkg/usr/lib/vdft/packaged" <<'EOF'
manager=apt
update=sudo apt update && sudo apt install --only-upgrade vdft
EOF
install -d "$pkg/usr/share/doc/vdft"
changelog_date="$(date -R -d "@$SOURCE_DATE_EPOCH")"
cat <<EOF | gzip -9n >"$pkg/usr/share/doc/vdft/changelog.gz"
vdft ($version) stable; urgency=medium

  * Release $version.

 -- Veldrift <support@veldrift.net>  $changelog_date
EOF

# Dependencies from the libraries the program links (the shlibs of the installed packages).
shlib_dir="$stage/shlibdeps"
mkdir -p "$shlib_dir/debian"
printf 'Source: vdft\n\nPackage: vdft\nArchitecture: amd64\n' >"$shlib_dir/debian/control"
depends="$(cd "$shlib_dir" && dpkg-shlibdeps -O -e"$exe" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')"
if [[ -z "$depends" ]]; then
  echo "release: dpkg-shlibdeps found no dependencies for $exe" >&2
  exit 1
fi
rm -rf "$shlib_dir"

normalise "$pkg" "$exe"
# Installed-Size as dpkg-gencontrol counts it (KiB per file rounded up, one per directory),
# from file sizes rather than the file system's blocks so it is the same everywhere.
installed_size="$(find "$pkg" -mindepth 1 -printf '%y %s\n' |
  awk '$1 == "f" { t += int(($2 + 1023) / 1024) } $1 != "f" { t += 1 } END { print t }')"
install -d -m 0755 "$pkg/DEBIAN"
(cd "$pkg" && find usr -type f | sort | xargs md5sum) >"$pkg/DEBIAN/md5sums"
cat >"$pkg/DEBIAN/control" <<EOF
Package: vdft
Version: $version
Architecture: amd64
Maintainer: Veldrift <support@veldrift.net>
Installed-Size: $installed_size
Depends: $depends
Section: net
Priority: optional
Homepage: https://veldrift.net
Description: client and background daemon for Veldrift tunnels
 vdft makes local game servers and other TCP and UDP services reachable from
 the internet through Veldrift relay nodes, without port forwarding. It offers
 commands, live views and an interactive dashboard; the tunnels run in a
 background daemon that reconnects them after failures.
EOF
chmod 0644 "$pkg/DEBIAN/control" "$pkg/DEBIAN/md5sums"
touch -h -d "@$SOURCE_DATE_EPOCH" "$pkg/DEBIAN" "$pkg/DEBIAN/control" "$pkg/DEBIAN/md5sums"
dpkg-deb --root-owner-group -Zxz --build "$pkg" "$out/$deb" >/dev/null

# --- The Windows program ----------------------------------------------------------------
# scripts/windows-build.sh <version> <output directory> leaves vdft.exe there and, as a rule,
# its reproducible archive; only an executable without the archive is packed here.
windows_zip="vdft-$version-windows-amd64.zip"
if [[ "${VDFT_RELEASE_WINDOWS:-1}" == 0 ]]; then
  note "skipping $windows_zip: VDFT_RELEASE_WINDOWS=0"
elif [[ ! -f "$root/scripts/windows-build.sh" ]]; then
  note "skipping $windows_zip: scripts/windows-build.sh does not exist"
elif ! command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  note "skipping $windows_zip: the MinGW-w64 cross compiler is not installed"
else
  win="$stage/windows"
  mkdir -p "$win"
  bash "$root/scripts/windows-build.sh" "$version" "$win" >&2
  if [[ ! -f "$win/vdft.exe" ]]; then
    echo "release: scripts/windows-build.sh left no vdft.exe in $win" >&2
    exit 1
  fi
  if [[ -f "$win/$windows_zip" ]]; then
    cp "$win/$windows_zip" "$out/$windows_zip"
  else
    mkdir -p "$stage/windows-zip"
    cp "$win/vdft.exe" "$stage/windows-zip/vdft.exe"
    normalise "$stage/windows-zip" "$stage/windows-zip/vdft.exe"
    zip_one "$out/$windows_zip" "$stage/windows-zip/vdft.exe"
  fi
fi

# --- Checksums and hand-over ------------------------------------------------------------
(cd "$out" && find . -maxdepth 1 -type f -printf '%f\n' | sort | xargs sha256sum) >"$stage/checksums.txt"
mv "$stage/checksums.txt" "$out/checksums.txt"
mkdir -p "$dist"
rm -f "$dist"/vdft-*-linux-amd64.zip "$dist"/vdft-*-windows-amd64.zip "$dist"/vdft_*_amd64.deb "$dist/checksums.txt"
for f in "$out"/*; do
  mv "$f" "$dist/"
  note "wrote $dist/$(basename "$f")"
done

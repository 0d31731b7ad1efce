#!/usr/bin/env bash
# Builds Qt's base modules (Core, Gui, Widgets, Test, the windows and offscreen platform plugins and
# the Windows styles) for 64-bit Windows with Debian's MinGW-w64 cross compilers, from Debian's
# own qtbase source package, into a cache outside the work tree.
#
# Debian ships no Qt for Windows, and a build takes a while (see docs/windows-package.md), so it
# is done once per machine: a later run that finds the stamp does nothing but print the install
# prefix.
# A run that stopped half-way leaves no stamp, and the next run starts over from a clean tree.
#
# Usage: build-qt.sh [CACHE-DIR]   (or ORVANE_QT_CACHE=CACHE-DIR build-qt.sh)
set -euo pipefail

qt_version=5.15.8
cache=$(realpath -m "${1:-${ORVANE_QT_CACHE:-/var/cache/orvane/qt-$qt_version-mingw64}}")
prefix=$cache/install
stamp=$cache/install.stamp

# The options that make a Windows Qt out of Debian's source. -no-feature-tabletevent because
# Debian's source drops the tablet headers (wintab.h). Qt's own copies of zlib, libpng, PCRE,
# FreeType (the offscreen platform the Windows suites run on) and HarfBuzz, because there are no
# Windows builds of them to link against.
#
# Only what the station, its package and its Windows suites link is built: Core, Gui, Widgets,
# Test, the windows and offscreen platform plugins and the Windows styles. Left out, because no
# Windows program of the project uses them: Network (and with it the bearer plugins), Sql,
# Xml, Concurrent, PrintSupport (the printer feature), D-Bus, OpenGL, Vulkan, the direct2d
# platform plugin, and the JPEG, GIF and ICO image plugins (with Qt's copy of libjpeg).
configure_options=(
  -xplatform win32-g++ -device-option CROSS_COMPILE=x86_64-w64-mingw32-
  -release -shared -no-opengl -no-dbus -no-icu -no-vulkan
  -qt-zlib -qt-libpng -qt-pcre -qt-freetype -qt-harfbuzz
  -no-libjpeg -no-gif -no-ico -no-direct2d
  -no-feature-tabletevent -no-feature-sql -no-feature-network -no-feature-xml
  -no-feature-concurrent -no-feature-printer
  -nomake examples -nomake tests
  -opensource -confirm-license
  -prefix "$prefix"
)

say() { printf '[%s] %s\n' "$(date -u +%H:%M:%S)" "$*"; }
die() {
  printf 'build-qt.sh: %s\n' "$*" >&2
  exit 1
}
phase_start=$SECONDS
phase_done() {
  say "$1 took $(((SECONDS - phase_start) / 60)) min $(((SECONDS - phase_start) % 60)) s"
  phase_start=$SECONDS
}

if [ -f "$stamp" ]; then
  say "Qt $qt_version for Windows is already built ($stamp)"
  echo "$prefix"
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
$sudo mkdir -p "$cache"
[ -w "$cache" ] || $sudo chown "$(id -u):$(id -g)" "$cache"

# Two runs on one cache would delete each other's trees.
exec 9>"$cache/.lock"
flock -n 9 || die "another build is using $cache"

# --- Debian packages ------------------------------------------------------------------------
# The posix-thread compilers, because the tool's C++ threads and Qt's need winpthreads;
# dpkg-dev unpacks the source package and applies Debian's patches; Qt's configure needs perl
# and python3, and builds qmake, moc, uic and rcc with the machine's own g++.
packages=(g++-mingw-w64-x86-64-posix dpkg-dev xz-utils python3 perl g++ make)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  say "Installing: ${missing[*]}"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
fi
phase_done "Packages"

# A run that did not finish leaves trees that cannot be trusted: start over.
$sudo rm -rf "$prefix" "$cache/build" "$cache/src" "$cache/apt" "$cache/toolbin"

# --- Source ---------------------------------------------------------------------------------
# apt-get source needs deb-src entries, which this machine may not have. They are derived from
# the machine's own Debian entries (the ones for this release's suites) into a private apt
# configuration under the cache, so the system's sources and package lists stay as they are.
# shellcheck source=/dev/null
. /etc/os-release
codename=${VERSION_CODENAME:?/etc/os-release names no release codename}
apt_dir=$cache/apt
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"

# One-line entries: "deb [options] URI SUITE COMPONENT...".
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  awk -v codename="$codename" '
    $1 == "deb" {
      i = 2
      if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
      suite = $(i + 1)
      if (suite == codename || index(suite, codename "-") == 1) { sub(/deb/, "deb-src"); print }
    }' "$f"
done >"$apt_dir/sources.list.d/derived.list"

# deb822 entries: stanzas of "Field: value" lines; keep those of type deb, change the type to
# deb-src and keep only this release's suites. Other fields (Signed-By, even an inline key on
# continuation lines) are copied as they stand.
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  awk -v codename="$codename" '
    BEGIN { RS = ""; FS = "\n" }
    {
      out = ""; deb = 0; suites = ""; disabled = 0
      for (i = 1; i <= NF; i++) {
        line = $i
        if (line ~ /^#/) continue
        if (tolower(line) ~ /^types:/) { if (line ~ /[: ]deb( |$)/) deb = 1; continue }
        if (tolower(line) ~ /^enabled:[ \t]*no/) disabled = 1
        if (tolower(line) ~ /^suites:/) {
          n = split(substr(line, 8), s, /[ \t]+/)
          for (j = 1; j <= n; j++)
            if (s[j] == codename || index(s[j], codename "-") == 1) suites = suites " " s[j]
          continue
        }
        out = out line "\n"
      }
      if (deb && !disabled && suites != "") printf "Types: deb-src\nSuites:%s\n%s\n", suites, out
    }' "$f"
done >"$apt_dir/sources.list.d/derived.sources"

[ -s "$apt_dir/sources.list.d/derived.list" ] || [ -s "$apt_dir/sources.list.d/derived.sources" ] ||
  die "no Debian $codename entry in /etc/apt/sources.list or /etc/apt/sources.list.d to take the source from"

apt_options=(
  -o "Dir::Etc::SourceList=/dev/null"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
)
say "Fetching Debian's qtbase source"
apt-get "${apt_options[@]}" update -q
mkdir -p "$cache/src"
# apt downloads as its unprivileged user; let it write where the files go.
if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then chown _apt "$cache/src"; fi
(cd "$cache/src" && apt-get "${apt_options[@]}" source -q qtbase-opensource-src)

src=$(find "$cache/src" -mindepth 1 -maxdepth 1 -type d -name 'qtbase-opensource-src-*' | head -n 1)
if [ -z "$src" ] || [ ! -x "$src/configure" ]; then
  die "apt-get source left no unpacked qtbase in $cache/src"
fi
deb_version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
case $deb_version in
  "$qt_version"+*) ;;
  *) die "Debian's qtbase is $deb_version, not Qt $qt_version: this cache is keyed by $qt_version" ;;
esac
say "Source: qtbase-opensource-src $deb_version"
phase_done "Fetching and unpacking the source"

# --- Configure, build, install --------------------------------------------------------------
# The unsuffixed x86_64-w64-mingw32-gcc/g++ follow the system's alternatives, which may point at
# the win32-thread compilers; Qt's mkspec calls the unsuffixed names, so give it a PATH on
# which they are the posix-thread ones, without changing the system's choice.
toolbin=$cache/toolbin
mkdir -p "$toolbin"
for tool in gcc g++; do
  printf '#!/bin/sh\nexec /usr/bin/x86_64-w64-mingw32-%s-posix "$@"\n' "$tool" >"$toolbin/x86_64-w64-mingw32-$tool"
  chmod +x "$toolbin/x86_64-w64-mingw32-$tool"
done
export PATH=$toolbin:$PATH

build=$cache/build
mkdir -p "$build"
cd "$build"
say "Configuring: ${configure_options[*]}"
# configure builds qmake and runs its compile tests through make: let those use every core too.
MAKEFLAGS="-j$(nproc)" "$src/configure" "${configure_options[@]}"
phase_done "Configure"

say "Building with $(nproc) jobs"
make -j"$(nproc)"
phase_done "Build"

make install
phase_done "Install"

# The stamp is written last, so that only a complete install counts.
cd "$cache"
rm -rf "$build" "$cache/src" "$apt_dir" "$toolbin"
cat >"$stamp" <<STAMP
Qt $qt_version for Windows (MinGW-w64, posix threads) from Debian's qtbase-opensource-src $deb_version
Configured with: ${configure_options[*]}
Installed: $(date -u +%Y-%m-%dT%H:%M:%SZ) after $((SECONDS / 60)) min $((SECONDS % 60)) s on $(nproc) cores
STAMP
say "Qt $qt_version for Windows installed"
echo "$prefix"

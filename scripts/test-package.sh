#!/usr/bin/env bash
# Ships scanband as a user gets it, and uses it as a driver developer does:
#  1. `cmake --install` into a folder, then a consumer project
#     (tests/consumer) built against it by find_package and by pkg-config;
#  2. the Debian packages (libscanband0, libscanband-dev, scanband-tools)
#     built with CPack, installed with apt-get, the consumer built against
#     them both ways and the scanband command run, then the packages removed.
# Each consumer runs a page through the library; all must print the same.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh dpkg-dev
root=$PWD
build=${BUILD_DIR:-build-package}
work="$root/$build/consumers"
jobs=${JOBS:-$(nproc)}
SUDO=""
[ "$(id -u)" != 0 ] && SUDO="sudo"

echo "== Package build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSCANBAND_WERROR=ON -DCMAKE_INSTALL_PREFIX=/usr \
  -DBUILD_TESTING=OFF -DSCANBAND_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$jobs"
rm -rf "$work"
mkdir -p "$work"

# consumer <name> <cmake prefix path> <pkg-config path>: builds the consumer
# both ways against the scanband found there and runs each; prints the page.
consumer() {
  local name=$1 prefix=$2 pcpath=$3 out="$work/$1"
  cmake -S tests/consumer -B "$out/cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$out/cmake" >/dev/null
  mkdir -p "$out/pkg-config"
  local flags
  flags=$(PKG_CONFIG_PATH="$pcpath" pkg-config --cflags --libs scanband)
  # -Wpedantic: a driver built as strict C99 must take the public header without a warning.
  # shellcheck disable=SC2086  # the flags are words
  cc -std=c99 -Wall -Wextra -Wpedantic -Werror tests/consumer/consumer.c $flags -o "$out/pkg-config/scanband_consumer"
  local libdir
  libdir=$(PKG_CONFIG_PATH="$pcpath" pkg-config --variable=libdir scanband)
  for how in cmake pkg-config; do
    LD_LIBRARY_PATH="$libdir" "$out/$how/scanband_consumer" >"$out/$how.txt"
    echo "   $name, $how: $(cat "$out/$how.txt")"
  done
  cmp "$out/cmake.txt" "$out/pkg-config.txt"
}

echo "== Installed into a folder, used from there"
stage="$work/stage"
cmake --install "$build" --prefix "$stage" >/dev/null
libdir=$(cmake -LA -N "$build" | sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p')
consumer stage "$stage" "$stage/$libdir/pkgconfig"
# The command is installed in bin/. Built for /usr it has no run path (the
# loader finds the library there), so here it is shown the staged library.
(cd "$work" && LD_LIBRARY_PATH="$stage/$libdir" "$stage/bin/scanband" --quiet --gray -o staged-chart.bmp &&
  test -s staged-chart.bmp)
echo "   installed command: $(LD_LIBRARY_PATH="$stage/$libdir" "$stage/bin/scanband" --version)"

echo "== Debian packages"
(cd "$build" && rm -f ./*.deb && cpack -G DEB >/dev/null)
debs=("$build"/libscanband0_*.deb "$build"/libscanband-dev_*.deb "$build"/scanband-tools_*.deb)
for deb in "${debs[@]}"; do
  echo "   $(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
done
packages=(libscanband0 libscanband-dev scanband-tools)
remove() { $SUDO apt-get remove -y -q --purge -o DPkg::Lock::Timeout=600 "${packages[@]}" >/dev/null; }
trap remove EXIT
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=600 \
  "${debs[@]/#/$root/}" >/dev/null
consumer packages /usr "$(pkg-config --variable pc_path pkg-config)"
cmp "$work/stage/cmake.txt" "$work/packages/cmake.txt"
(cd "$work" && scanband --quiet --gray -o chart.bmp && test -s chart.bmp)
echo "   scanband-tools: $(scanband --version 2>&1 | head -n 1)"
remove
trap - EXIT
for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    echo "$p is still installed" >&2
    exit 1
  fi
done
echo "== Packages built, installed, used and removed"

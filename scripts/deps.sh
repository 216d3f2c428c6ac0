#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with, when run as
# root and something is missing. Without root it only says what is missing.
set -euo pipefail

packages=(
  cmake g++ make pkg-config binutils
  googletest libgtest-dev
  libbenchmark-dev libbenchmark-dev:i386 libstb-dev
  libspng-dev zlib1g-dev libzip-dev libexpat1-dev nlohmann-json3-dev valgrind
  groff-base man-db
  imagemagick libvips-tools libvips-dev qtbase5-dev qt6-base-dev krita xvfb xauth
  libkf5kio-dev kio-extras qimgv x11-utils
  gimp libgimp2.0-dev libgdk-pixbuf-2.0-dev libgdk-pixbuf2.0-bin shared-mime-info desktop-file-utils libglib2.0-bin
  g++-mingw-w64-i686 binutils-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 libz-mingw-w64-dev
  g++-multilib wine wine32:i386 wine64 dpkg-dev
  clang libclang-rt-14-dev clang-format-14
  python3 python3-dev pybind11-dev python3-numpy python3-pil python3-pytest python3-psd-tools
  python3-venv python3-setuptools python3-wheel
  emscripten chromium
  python3-dask python3-distributed python3-pandas
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "deps: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 0
fi
export DEBIAN_FRONTEND=noninteractive
# Packages of a foreign architecture (wine32:i386) need it enabled first.
for p in "${missing[@]}"; do
  case "$p" in
    *:*)
      arch=${p##*:}
      if [ "$arch" != "$(dpkg --print-architecture)" ] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
        dpkg --add-architecture "$arch"
      fi
      ;;
  esac
done
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"

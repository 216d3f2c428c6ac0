#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with, when run as
# root and something is missing. Without root it only says what is missing.
set -euo pipefail

packages=(
  cmake g++ make pkg-config binutils
  googletest libgtest-dev
  libbenchmark-dev libstb-dev
  libspng-dev nlohmann-json3-dev valgrind
  gimp libgimp2.0-dev libgdk-pixbuf-2.0-dev libgdk-pixbuf2.0-bin shared-mime-info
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
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"

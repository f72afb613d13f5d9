#!/usr/bin/env bash
# Installs everything Lattifold needs to build, test and run on Debian 12.
# Safe to run again; needs root (or sudo).
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev clang-format xxd
  libgtest-dev libgmock-dev libbenchmark-dev
  libopenimageio-dev openimageio-tools libcli11-dev nlohmann-json3-dev libcpp-httplib-dev
  libfreetype-dev fonts-dejavu-core fonts-ipafont-gothic
  libopencv-dev time
  chromium curl
  ffmpeg melt frei0r-plugins-dev
  slurm-wlm munge
)
missing=()
# The machine may carry its own Node.js; take Debian's only when there is none.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need (Debian 12).
# Does nothing when they are all present already.
set -euo pipefail
packages=(build-essential cmake libgtest-dev libgmock-dev qt6-base-dev qt6-base-dev-tools libgl-dev
          xxd time util-linux ffmpeg clang-14 libclang-rt-14-dev libfuzzer-14-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update
$sudo apt-get install -y --no-install-recommends "${missing[@]}"

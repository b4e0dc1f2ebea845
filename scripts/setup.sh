#!/usr/bin/env bash
# Installs every Debian package the project needs. Safe to run again: it only calls apt-get
# when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config g++ clang-16 libclang-rt-16-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libzstd-dev zstd libssl-dev openssl libxxhash-dev libcurl4-openssl-dev liburiparser-dev
  nlohmann-json3-dev libutf8proc-dev libpng-dev libasio-dev libgtk-3-dev
  xvfb xdotool x11-utils imagemagick tar python3 procps strace curl
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} > 0)); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when missing.
# Usage: scripts/setup.sh [linux|all]   (all adds the Windows cross build, wixl for the .msi, Wine
#                                       and the test tools)
set -euo pipefail

want=(cmake ninja-build g++ libfmt-dev libspdlog-dev)
if [ "${1:-linux}" = all ]; then
  want+=(googletest libgtest-dev clang clang-tidy libclang-rt-14-dev util-linux e2fsprogs xfsprogs
         g++-mingw-w64-x86-64-posix wixl msitools wine wine64 zip)
fi

missing=()
for pkg in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

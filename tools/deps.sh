#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
# Sourced by the other scripts in this directory.
set -euo pipefail

QEL_DEB_PACKAGES=(
  cmake ninja-build g++ make pkg-config clang libclang-rt-dev llvm
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev manpages-ja socat libedit-dev
  locales
  curl netcat-openbsd python3 netbase
)

qel_install_deps() {
  local missing=()
  for p in "${QEL_DEB_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi
  echo "Installing: ${missing[*]}"
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
}

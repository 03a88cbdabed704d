#!/usr/bin/env bash
# Installs the Debian packages that the build, the demo and the tests need,
# skipping those already there. Runs as root (apt-get). With --windows it adds
# the MinGW cross compiler and Wine (i386) for the Windows build and its tests.
set -euo pipefail

packages=(cmake g++ make pkg-config git
          libgtest-dev libgmock-dev libbenchmark-dev
          libcurl4-openssl-dev ca-certificates libcpp-httplib-dev
          qt6-base-dev qt6-qpa-plugins fonts-wqy-microhei
          xvfb xauth xdotool x11-utils)
if [[ "${1:-}" == "--windows" ]]; then
  packages+=(g++-mingw-w64-i686 wine wine32:i386)
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
    rm -f /var/lib/apt/periodic/update-success-stamp
  fi
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "install-deps: missing packages (${missing[*]}); run as root" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q "${missing[@]}"

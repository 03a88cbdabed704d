#!/usr/bin/env bash
# Installs the Debian packages that the build, the demo and the tests need,
# skipping those already there. Runs as root (apt-get). With --windows it adds
# the MinGW cross compiler and Wine (i386) for the Windows build and its tests.
set -euo pipefail

packages=(cmake g++ make pkg-config git
          libgtest-dev libgmock-dev
          libcurl4-openssl-dev ca-certificates libcpp-httplib-dev
          qt6-base-dev qt6-qpa-plugins fonts-wqy-microhei
          xvfb xauth xdotool x11-utils libx11-dev
          libsystemd-dev nlohmann-json3-dev dbus-daemon)
if [[ "${1:-}" == "--windows" ]]; then
  packages+=(g++-mingw-w64-i686 wine wine32:i386 locales)
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
    rm -f /var/lib/apt/periodic/update-success-stamp
  fi
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "install-deps: missing packages (${missing[*]}); run as root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q "${missing[@]}"
fi

# Wine takes its ANSI code page from the locale: zh_CN.GBK gives code page 936.
if [[ "${1:-}" == "--windows" ]] && ! locale -a 2>/dev/null | grep -qix 'zh_CN\.gbk'; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "install-deps: locale zh_CN.GBK missing; run as root" >&2
    exit 1
  fi
  sed -i 's/^# *\(zh_CN\.GBK GBK\)$/\1/' /etc/locale.gen
  grep -qx 'zh_CN.GBK GBK' /etc/locale.gen || echo 'zh_CN.GBK GBK' >> /etc/locale.gen
  locale-gen
fi

#!/usr/bin/env bash
# Installs the Debian packages the project needs, skipping those already
# there. Runs as root (apt-get).
#
#   install-deps.sh             what building and running the tool needs
#   install-deps.sh --test      and what its tests need (GoogleTest, Xvfb, xdotool, clang
#                               and libFuzzer for the fuzz run, tinyproxy and microsocks
#                               as real proxies, openssl for throwaway certificates,
#                               Chromium with its driver and Prometheus for the live page)
#   install-deps.sh --windows   and the MinGW cross compiler and Wine (i386)
#                               for the Windows program (with --test: its tests)
#   install-deps.sh --package   and what making and checking the packages needs
#                               (rsvg-convert, dpkg-shlibdeps, lintian, man)
#   install-deps.sh --check     installs nothing; exit 0 when nothing is missing
set -euo pipefail

with_test=false
with_windows=false
with_package=false
check_only=false
for arg in "$@"; do
  case "$arg" in
    --test) with_test=true ;;
    --windows) with_windows=true ;;
    --package) with_package=true ;;
    --check) check_only=true ;;
    *) echo "install-deps: unknown option $arg (use --test, --windows, --package and/or --check)" >&2; exit 2 ;;
  esac
done

# Build and run: compiler, libcurl, the demo shop's HTTP server, xcb, Qt (with
# Charts and SVG for the watcher's charts) and a font with the Chinese texts.
packages=(cmake g++ make pkg-config
          libcurl4-openssl-dev ca-certificates libcpp-httplib-dev libxcb1-dev
          qt6-base-dev qt6-qpa-plugins fonts-wqy-microhei qt6-charts-dev qt6-svg-dev
          libsystemd-dev nlohmann-json3-dev libcli11-dev libtomlplusplus-dev)
if $with_test; then
  packages+=(git libgtest-dev libgmock-dev xvfb xauth xdotool x11-utils libx11-dev
            dbus-daemon locales clang-14 libclang-rt-14-dev tinyproxy microsocks openssl
            chromium chromium-driver python3-selenium prometheus)
fi
if $with_package; then
  packages+=(librsvg2-bin dpkg-dev file lintian desktop-file-utils man-db)
fi
if $with_windows; then
  packages+=(g++-mingw-w64-i686 wine wine32:i386 locales python3)
  if ! $check_only && ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
    rm -f /var/lib/apt/periodic/update-success-stamp
  fi
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if $check_only; then
  [[ ${#missing[@]} -eq 0 ]]
  exit
fi
if [[ ${#missing[@]} -gt 0 ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "install-deps: missing packages (${missing[*]}); run as root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  # No package's daemon starts during the install (prometheus would listen on
  # every address): policy-rc.d answering 101 forbids it, for this install only.
  policy=/usr/sbin/policy-rc.d
  kept_policy=""
  if [[ -e $policy ]]; then
    kept_policy=$(mktemp)
    cp -p "$policy" "$kept_policy"
  fi
  restore_policy() {
    if [[ -n $kept_policy ]]; then mv -f "$kept_policy" "$policy"; else rm -f "$policy"; fi
  }
  trap restore_policy EXIT
  printf '#!/bin/sh\nexit 101\n' > "$policy"
  chmod 755 "$policy"
  # The tests start prometheus themselves, on 127.0.0.1: without its
  # recommended node exporter (another daemon), and not enabled at boot.
  daemons=()
  others=()
  for p in "${missing[@]}"; do
    if [[ $p == prometheus ]]; then daemons+=("$p"); else others+=("$p"); fi
  done
  [[ ${#others[@]} -gt 0 ]] && apt-get install -y -q "${others[@]}"
  if [[ ${#daemons[@]} -gt 0 ]]; then
    apt-get install -y -q --no-install-recommends "${daemons[@]}"
    if command -v systemctl >/dev/null; then systemctl disable "${daemons[@]}" 2>/dev/null || true; fi
  fi
  restore_policy
  trap - EXIT
fi

# Wine takes its ANSI code page from the locale: zh_CN.GBK gives code page 936.
# The watcher's tests write text in that locale's charset too.
if { $with_windows || $with_test; } && ! locale -a 2>/dev/null | grep -qix 'zh_CN\.gbk'; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "install-deps: locale zh_CN.GBK missing; run as root" >&2
    exit 1
  fi
  sed -i 's/^# *\(zh_CN\.GBK GBK\)$/\1/' /etc/locale.gen
  grep -qx 'zh_CN.GBK GBK' /etc/locale.gen || echo 'zh_CN.GBK GBK' >> /etc/locale.gen
  locale-gen
fi

#!/usr/bin/env bash
# Builds the two artefacts into build/packages: the Debian package
# fuelcard-monitor_<version>_amd64.deb from the release preset and the
# Windows zip fuelcard-monitor-<version>-win32.zip from the windows preset.
# Installs what the builds need first (as root).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
out=build/packages

scripts/install-deps.sh --windows --package

rm -f "$out"/fuelcard-monitor_*_amd64.deb "$out"/fuelcard-monitor-*-win32.zip
for preset in release windows; do
  cmake --preset "$preset" >/dev/null
  # Only the programs and the files the install rules take: no tests or
  # benchmarks.
  cmake --build --preset "$preset" -j "$jobs" --target fc_installed
  cpack --config "build/$preset/CPackConfig.cmake" -B "$out" >/dev/null
done
ls -l "$out"/fuelcard-monitor_*_amd64.deb "$out"/fuelcard-monitor-*-win32.zip

#!/usr/bin/env bash
# The whole test run from a fresh clone: install what is missing, then build and
# test the normal, sanitizer and Windows (under Wine) builds, then the packages.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/install-deps.sh --test --windows --package

for preset in default asan tsan; do
  echo "=== $preset ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset"
done

echo "=== fuzz ==="
scripts/fuzz.sh

if [[ -x scripts/test-windows.sh ]]; then
  echo "=== windows ==="
  scripts/test-windows.sh
fi

echo "=== package ==="
scripts/test-package.sh

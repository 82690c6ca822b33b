#!/usr/bin/env bash
# Runs every test suite: installs what is missing, builds, runs ctest
# (unit tests, protocol tests against a real dozorurur, PHP tests).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
cd "${ZUD_BUILD:-build}"
ctest --output-on-failure -j"$(nproc)"

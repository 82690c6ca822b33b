#!/usr/bin/env bash
# Configures and builds the whole tree into ./build (or $ZUD_BUILD).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${ZUD_BUILD:-build}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$BUILD" -j"$(nproc)"

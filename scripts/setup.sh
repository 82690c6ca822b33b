#!/usr/bin/env bash
# Installs the Debian 12 packages zudurivi needs to build, test and run, when
# they are missing.  Safe to run again; does nothing when all are present.
set -euo pipefail

PACKAGES=(cmake g++ make pkg-config php8.2-cli php8.2-dev libwiredtiger-dev wiredtiger
          libgtest-dev libbenchmark-dev clang libclang-rt-14-dev)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "setup: installing ${missing[*]}" >&2
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

#!/usr/bin/env bash
# Installs the Debian 12 packages zudurivi needs to build, test and run, when
# they are missing.  Safe to run again; does nothing when all are present.
#   scripts/setup.sh [--s3]
# --s3 adds what the S3 tests, the main job's --s3 run and the S3 benchmark
# need: a single-node Ceph cluster with its RADOS gateway, and restic.
set -euo pipefail

PACKAGES=(cmake g++ make pkg-config php8.2-cli php8.2-dev libwiredtiger-dev wiredtiger
          libgtest-dev libbenchmark-dev clang libclang-rt-14-dev libcurl4-openssl-dev
          libssl-dev libtcmalloc-minimal4)
if [ "${1:-}" = --s3 ]; then
  PACKAGES+=(ceph-mon ceph-osd radosgw ceph-common curl openssl python3 restic)
fi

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

#!/usr/bin/env bash
# The S3 destination benchmark in one command: installs what is missing
# (ceph's monitor, OSD and gateway, restic, GNU time and the build
# dependencies: scripts/setup.sh --s3), builds zudurivi unless --build names
# an existing build, then runs bench/s3_bench.py, which starts a private Ceph
# gateway, runs zudurivi's s3 plug-in and restic's S3 backend against it,
# prints the table, writes it to bench/results/<date>-s3-<cores>c-<threads>t.md and
# stops everything.  See bench/README.md.
#
#   bench/run_s3.sh [--build DIR] [s3_bench.py options: --files N --large N
#                    --large-mib N --runs N --threads N --queue N --work DIR ...]
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$(pwd)

build=
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift ;;
    --build=*) build=${1#--build=} ;;
    -h|--help) exec python3 bench/s3_bench.py --help ;;
    *) args+=("$1") ;;
  esac
  shift
done

scripts/setup.sh --s3
if ! command -v /usr/bin/time >/dev/null 2>&1; then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends time >/dev/null
fi
if [ -z "$build" ]; then
  scripts/build.sh
  build=$SRC/${ZUD_BUILD:-build}
fi
for f in ext/zudurivi.so server/dozorurur plugins/s3/libzudurivi_s3.so; do
  [ -e "$build/$f" ] || { echo "bench: $build/$f is missing" >&2; exit 1; }
done

export RESTIC_PASSWORD=${RESTIC_PASSWORD:-zudurivi-bench}
exec python3 bench/s3_bench.py --build "$build" "${args[@]}"

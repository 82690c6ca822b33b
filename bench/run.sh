#!/usr/bin/env bash
# The backup benchmark in one command: installs what is missing (restic,
# borgbackup, rsync, GNU time, perf, strace and the build dependencies),
# builds zudurivi unless --build names an existing build, then runs
# bench/bench.py, which generates the tree, runs every tool, prints the table
# and writes it to bench/results/<date>-<cores>c.md.  See bench/README.md.
#
#   bench/run.sh [--build DIR] [bench.py options: --files N --large N
#                 --large-mib N --runs N --threads N --queue N --work DIR ...]
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$(pwd)

build=
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift ;;
    --build=*) build=${1#--build=} ;;
    -h|--help) exec python3 bench/bench.py --help ;;
    *) args+=("$1") ;;
  esac
  shift
done

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi

# Debian package that provides each command the benchmark runs.
declare -A PROVIDES=([restic]=restic [borg]=borgbackup [rsync]=rsync [/usr/bin/time]=time
                     [perf]=linux-perf [strace]=strace [python3]=python3)
missing=()
for cmd in "${!PROVIDES[@]}"; do
  command -v "$cmd" >/dev/null 2>&1 || missing+=("${PROVIDES[$cmd]}")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "bench: installing ${missing[*]}" >&2
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

if [ -z "$build" ]; then
  scripts/setup.sh
  scripts/build.sh
  build=$SRC/${ZUD_BUILD:-build}
fi
for f in ext/zudurivi.so server/dozorurur plugins/local/libzudurivi_local.so; do
  [ -e "$build/$f" ] || { echo "bench: $build/$f is missing" >&2; exit 1; }
done

# restic reads its password from the environment; the benchmark never stores it.
export RESTIC_PASSWORD=${RESTIC_PASSWORD:-zudurivi-bench}
exec python3 bench/bench.py --build "$build" "${args[@]}"

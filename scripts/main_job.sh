#!/usr/bin/env bash
# The main job, end to end on the embedded defaults: installs what is missing,
# builds, starts a private dozorurur (its own ZUDURIVI_ROOT, WiredTiger data
# inside it), runs examples/backup_restore.php with the local plug-in, and stops
# the server.  Leaves nothing running.  The work directory (source tree,
# destination, restores, logs, the server's root) is removed at the end
# unless --keep is given; --follow prints the log live while the backups and
# the restores run.
#
#   scripts/main_job.sh [--small] [--source DIR] [--follow] [--keep]
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$(pwd)

files=3000
keep=no
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --small) files=300 ;;
    --source) args+=("--source=$2"); shift ;;
    --follow) args+=("--follow") ;;
    --keep) keep=yes ;;
    *) echo "usage: $0 [--small] [--source DIR] [--follow] [--keep]" >&2; exit 2 ;;
  esac
  shift
done

scripts/setup.sh
scripts/build.sh
BUILD=$SRC/${ZUD_BUILD:-build}

WORK=$(mktemp -d /tmp/zudurivi-main.XXXXXX)
ROOT=$WORK/root
mkdir -p "$ROOT/var/run/dozorurur" "$ROOT/var/run/duduririz5/logs" \
         "$ROOT/tmp/dozorurur" "$ROOT/var/lib/dozorurur"
export ZUDURIVI_ROOT=$ROOT

SERVER_PID=
cleanup() {
  if [ -n "$SERVER_PID" ]; then
    "$SRC/tests/phpt/lib/stop_server.sh" "$SERVER_PID"
  fi
  if [ "$keep" = yes ]; then
    echo "kept:       $WORK (job/: source, destination, restore, zudurivi.log; root/: the server's data and server.log)"
  else
    rm -rf "$WORK"
    echo "removed:    $WORK (--keep keeps it)"
  fi
}
trap cleanup EXIT

SERVER_PID=$(tests/phpt/lib/start_server.sh "$BUILD" "$ROOT")
echo "dozorurur:  pid $SERVER_PID, root $ROOT"

php -n -d "extension=$BUILD/ext/zudurivi.so" examples/backup_restore.php \
    --plugin="$BUILD/plugins/local/libzudurivi_local.so" --work="$WORK/job" \
    --files="$files" "${args[@]}"

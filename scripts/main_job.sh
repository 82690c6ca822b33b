#!/usr/bin/env bash
# The main job, end to end on the embedded defaults: installs what is missing,
# builds, starts a private dozorurur (its own ZUDURIVI_ROOT, WiredTiger data
# inside it), runs examples/backup_restore.php with the local plug-in, and stops
# the server.  Leaves nothing running.  The work directory (source tree,
# destination, restores, logs, the server's root) is removed at the end
# unless --keep is given; --follow prints the log live while the backups and
# the restores run.
#
# With --s3 the destination is an S3 bucket: the job also installs ceph,
# starts a private single-node Ceph cluster with its gateway
# (tests/support/rgw.sh), backs up to it with the s3 plug-in, restores,
# compares, and stops the cluster.
#
#   scripts/main_job.sh [--small] [--source DIR] [--follow] [--keep] [--s3]
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$(pwd)

files=3000
keep=no
s3=
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --small) files=300 ;;
    --source) args+=("--source=$2"); shift ;;
    --follow) args+=("--follow") ;;
    --keep) keep=yes ;;
    --s3) s3=1 ;;
    *) echo "usage: $0 [--small] [--source DIR] [--follow] [--keep] [--s3]" >&2; exit 2 ;;
  esac
  shift
done

scripts/setup.sh ${s3:+--s3}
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
  if [ -n "$s3" ]; then
    "$SRC/tests/support/rgw.sh" stop "$WORK/rgw"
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

plugin=$BUILD/plugins/local/libzudurivi_local.so
if [ -n "$s3" ]; then
  tests/support/rgw.sh start "$WORK/rgw"
  # shellcheck disable=SC1091
  . "$WORK/rgw/rgw.env"
  echo "Ceph gateway: $ZUD_RGW_ENDPOINT, bucket $ZUD_RGW_BUCKET"
  plugin=$BUILD/plugins/s3/libzudurivi_s3.so
  # The authentication data travels in the environment, not on a command line.
  export ZUDURIVI_S3_AUTH="s3://$ZUD_RGW_BUCKET/main-job?endpoint=$ZUD_RGW_ENDPOINT&access_key=$ZUD_RGW_ACCESS_KEY&secret_key=$ZUD_RGW_SECRET_KEY"
  args+=("--s3")
fi

php -n -d "extension=$BUILD/ext/zudurivi.so" examples/backup_restore.php \
    --plugin="$plugin" --work="$WORK/job" --files="$files" "${args[@]}"

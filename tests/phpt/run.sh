#!/usr/bin/env bash
# Runs one folder of .phpt tests against a private dozorurur.
#   run.sh <build dir> <phpt dir> [run-tests.php options...]
# A fresh ZUDURIVI_ROOT is made for the run; the server listens inside it and
# is stopped on exit.  Tests read ZUDURIVI_ROOT, ZUD_BUILD_DIR, ZUD_SOURCE_DIR.
set -euo pipefail
BUILD=$(cd "$1" && pwd)
DIR=$(cd "$2" && pwd)
shift 2
SRC=$(cd "$(dirname "$0")/../.." && pwd)

ROOT=$(mktemp -d /tmp/zud-phpt.XXXXXX)
mkdir -p "$ROOT/var/run/dozorurur" "$ROOT/var/run/duduririz5/logs" \
         "$ROOT/tmp/dozorurur" "$ROOT/var/lib/dozorurur"
export ZUDURIVI_ROOT=$ROOT ZUD_BUILD_DIR=$BUILD ZUD_SOURCE_DIR=$SRC

SERVER_PID=
cleanup() {
  if [ -n "$SERVER_PID" ]; then
    "$SRC/tests/phpt/lib/stop_server.sh" "$SERVER_PID"
  fi
  rm -rf "$ROOT"
}
trap cleanup EXIT

"$SRC/tests/phpt/lib/start_server.sh" "$BUILD" "$ROOT" >"$ROOT/server.pid"
SERVER_PID=$(cat "$ROOT/server.pid")

export TEST_PHP_EXECUTABLE=${TEST_PHP_EXECUTABLE:-$(command -v php)}
export NO_INTERACTION=1
# Work on a copy so the test runner's output files stay out of the source tree.
WORK="$ROOT/phpt"
mkdir -p "$WORK"
cp -r "$DIR" "$WORK/"
cp -r "$SRC/tests/phpt/lib" "$WORK/lib"
status=0
# run-tests.php gives up on a test that prints nothing for 60 s; some tests
# stay silent longer than that on a loaded machine or under the sanitizers
# (the load test runs its children for 20 s before it prints).  The bound
# stays as a catch for a hang.
php -n /usr/lib/php/20220829/build/run-tests.php -q -n --set-timeout 600 \
    -d "extension=$BUILD/ext/zudurivi.so" --show-diff -j"${ZUD_PHPT_JOBS:-4}" "$@" \
    "$WORK/$(basename "$DIR")" || status=$?
exit $status

#!/usr/bin/env bash
# Starts dozorurur for tests under the given root and prints its pid once its
# socket accepts connections.   start_server.sh <build dir> <root>
set -euo pipefail
BUILD=$1
ROOT=$2
export ZUDURIVI_ROOT=$ROOT
"$BUILD/server/dozorurur" --foreground >>"$ROOT/server.log" 2>&1 &
pid=$!
sock="$ROOT/tmp/dozorurur/sock_001.sock"
for _ in $(seq 1 200); do
  if [ -S "$sock" ]; then
    echo "$pid"
    exit 0
  fi
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "dozorurur exited early:" >&2
    cat "$ROOT/server.log" >&2
    exit 1
  fi
  sleep 0.05
done
echo "dozorurur did not open its socket" >&2
cat "$ROOT/server.log" >&2
kill "$pid" 2>/dev/null || true
exit 1

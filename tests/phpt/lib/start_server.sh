#!/usr/bin/env bash
# Starts dozorurur for tests under the given root and prints its pid once it
# serves requests (it logs "serving on" after it has opened its data; the
# socket exists, and accepts, before that).   start_server.sh <build dir> <root>
set -euo pipefail
BUILD=$1
ROOT=$2
export ZUDURIVI_ROOT=$ROOT
# How often the log says the server serves (it may hold earlier runs of a
# server under this root).
times_served() {
  local n
  n=$(grep -c 'serving on ' "$ROOT/server.log" 2>/dev/null) || true
  echo "${n:-0}"
}
served_before=$(times_served)
"$BUILD/server/dozorurur" --foreground >>"$ROOT/server.log" 2>&1 &
pid=$!
# Generous: a loaded machine and a sanitized build start slowly.
for _ in $(seq 1 2400); do
  if [ "$(times_served)" -gt "$served_before" ]; then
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
echo "dozorurur did not start serving within two minutes" >&2
cat "$ROOT/server.log" >&2
kill "$pid" 2>/dev/null || true
exit 1

#!/usr/bin/env bash
# Stops a dozorurur started by start_server.sh (not our child): SIGTERM, then
# waits up to 20 s for it to finish its shutdown, then SIGKILL.
pid=$1
kill -TERM "$pid" 2>/dev/null || exit 0
for _ in $(seq 1 400); do
  kill -0 "$pid" 2>/dev/null || exit 0
  sleep 0.05
done
echo "dozorurur $pid did not stop; killing it" >&2
kill -KILL "$pid" 2>/dev/null || true

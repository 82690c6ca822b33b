#!/usr/bin/env bash
# Index size: backs up a generated tree of N small files (default 100 000)
# twice (two snapshots, the second unchanged) against a private dozorurur,
# stops it (final checkpoint) and prints the size of the index's tables and
# of its journal, per snapshot and per million files (scaled linearly from N).
#
#   bench/index_size.sh [--build DIR] [--files N]
set -euo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$SRC/build
files=100000
while [ $# -gt 0 ]; do
  case "$1" in
    --build) BUILD=$(cd "$2" && pwd); shift ;;
    --files) files=$2; shift ;;
    *) echo "usage: $0 [--build DIR] [--files N]" >&2; exit 2 ;;
  esac
  shift
done

WORK=$(mktemp -d /tmp/zud-isize.XXXXXX)
ROOT=$WORK/root
mkdir -p "$ROOT/var/run/dozorurur" "$ROOT/var/run/duduririz5/logs" "$ROOT/tmp/dozorurur" \
         "$ROOT/var/lib/dozorurur" "$WORK/src" "$WORK/dest" "$WORK/ws"
SERVER_PID=
cleanup() {
  if [ -n "$SERVER_PID" ]; then "$SRC/tests/phpt/lib/stop_server.sh" "$SERVER_PID"; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
export ZUDURIVI_ROOT=$ROOT

# 100 files per directory, names like d0042/file-0004217.dat, 1 byte each.
python3 - "$WORK/src" "$files" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = os.path.join(root, "d%04d" % (i // 100))
    if i % 100 == 0:
        os.mkdir(d)
    with open(os.path.join(d, "file-%07d.dat" % i), "wb") as f:
        f.write(b"x")
PY

SERVER_PID=$("$SRC/tests/phpt/lib/start_server.sh" "$BUILD" "$ROOT")
php -n -d "extension=$BUILD/ext/zudurivi.so" -r '
  final class Dest implements Voriv\Destination {
      public function __construct(private string $r) {}
      public function getAuthData() { return $this->r; }
      public function copyFileToRemote($s, $d) {} public function copyFileToLocal($s, $d) {}
      public function removeFile($f) {} public function removeDir($d) {}
  }
  [, $work, $plugin] = $argv;
  $index = new ZudUrivi\SnapIndex(str_repeat("s", 42), 8, 128, new Dest("$work/dest"), $plugin,
                                  "$work/ws", str_repeat("h", 24));
  foreach (["snap.0001", "snap.0002"] as $snap) {
      $t = microtime(true);
      $index->syncToRemote([["source" => "$work/src", "destination" => "/a/$snap",
                             "exclude" => [], "include" => []]], "/a/$snap", $snap);
      printf("backup %s: %.1f s\n", $snap, microtime(true) - $t);
  }
' "$WORK" "$BUILD/plugins/local/libzudurivi_local.so"
"$SRC/tests/phpt/lib/stop_server.sh" "$SERVER_PID"
SERVER_PID=

D=$ROOT/var/lib/dozorurur
sum() { find "$D" -maxdepth 1 -name "$1" -printf '%s\n' | awk '{s += $1} END {print s + 0}'; }
records=$(( $(sum '*_full_meta.wt') + $(sum '*_full_meta_bypath.wti') ))
snap1=$(sum '*_snap.0001.wt')
snap2=$(sum '*_snap.0002.wt')
journal=$(( $(sum 'WiredTigerLog.*') + $(sum 'WiredTigerPreplog.*') ))
mib() { awk -v b="$1" 'BEGIN { printf "%.1f MiB", b / 1048576 }'; }
per_million() { awk -v b="$1" -v n="$files" 'BEGIN { printf "%.0f MiB", b / n * 1000000 / 1048576 }'; }
echo "files: $files (paths like d0042/file-0004217.dat)"
echo "content records and their path index: $(mib "$records")  -> per million files: $(per_million "$records")"
echo "snapshot table, first snapshot:       $(mib "$snap1")  -> per million files: $(per_million "$snap1")"
echo "snapshot table, second (unchanged):   $(mib "$snap2")  -> per million files: $(per_million "$snap2")"
echo "journal files (preallocated):         $(mib "$journal")"
echo "data directory in all:                $(du -sh "$D" | cut -f1)"

#!/usr/bin/env bash
# The system install, end to end, staged so that it touches nothing of the
# machine's own install: scripts/install.sh from the build tree into a
# staging directory, with its fixed directories under a temporary root and a
# service user, group and PHP user of its own (made for the run, removed at
# the end).  Checks, in order:
#   - without systemd the server runs as the service user and no file of the
#     index is root's;
#   - a PHP process of the PHP user reaches it through the group and backs up;
#   - a server started by hand as root runs as the data directory's owner;
#   - `dozorurur --check` run by root works and leaves no root-owned file;
#   - installing again (the upgrade) keeps the index;
#   - uninstall stops the server and keeps the index; --purge removes it and
#     the users.
#   tests/install/run.sh <build dir>
# Needs root (it makes users); exits 77 (skipped) otherwise.
set -euo pipefail
BUILD=$(cd "$1" && pwd)
SRC=$(cd "$(dirname "$0")/../.." && pwd)
if [ "$(id -u)" != 0 ]; then echo "skipped: the install test needs root"; exit 77; fi

T=$(mktemp -d /tmp/zud-install.XXXXXX)
chmod 0755 "$T"
tag=$$
U=zudi${tag}s G=zudi${tag}g P=zudi${tag}p
DEST=$T/stage ROOT=$T/root
OPTS=(--destdir "$DEST" --root "$ROOT" --user "$U" --group "$G" --no-systemd)
SBIN=$DEST/usr/local/sbin/dozorurur
EXT=$DEST$(php-config --extension-dir)/zudurivi.so
PLUGIN=$DEST/usr/local/lib/zudurivi/libzudurivi_local.so

cleanup() {
  "$SRC/scripts/uninstall.sh" --purge "${OPTS[@]}" >/dev/null 2>&1 || true
  if getent passwd "$P" >/dev/null; then userdel "$P"; fi
  rm -rf "$T"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }
server_pid() {
  (. "$SRC/scripts/lib/install_common.sh"; root=$ROOT; socket_lock=$ROOT/tmp/dozorurur/sock_001.sock.lock; server_pid)
}
euid_of() { awk '/^Uid:/ { print $3 }' "/proc/$1/status"; }
wait_stopped() {
  local pid=$1
  kill -TERM "$pid"
  for _ in $(seq 1 600); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  fail "server $pid did not stop"
}
no_root_files() {
  local found
  found=$(find "$ROOT/var/lib/dozorurur" "$ROOT/tmp/dozorurur" -mindepth 1 -user root)
  [ -z "$found" ] || fail "root-owned files after $1: $found"
}
# Runs PHP code as the PHP user against the staged install.
php_as_user() {
  runuser -u "$P" -- env ZUDURIVI_ROOT="$ROOT" php -n -d "extension=$EXT" "$@"
}
# Backs up a small tree as snapshot $1 and prints the account's snapshots.
backup_and_list() {
  php_as_user -r '
    final class Dest implements Voriv\Destination {
        public function getAuthData() { return $GLOBALS["argv"][2]; }
        public function copyFileToRemote($s, $d) {} public function copyFileToLocal($s, $d) {}
        public function removeFile($f) {} public function removeDir($d) {}
    }
    [, $snap, $dest, $plugin, $ws, $src] = $argv;
    $index = new ZudUrivi\SnapIndex(str_repeat("i", 42), 2, 10, new Dest, $plugin, $ws,
                                    str_repeat("h", 24));
    if ($snap !== "-") {
        $index->syncToRemote([["source" => $src, "destination" => "/acct/$snap",
                               "exclude" => [], "include" => []]], "/acct/$snap", $snap);
    }
    echo implode(" ", array_column($index->listSnaps(), "name")), "\n";
  ' "$1" "$T/php/dest" "$PLUGIN" "$T/php/ws" "$T/php/src"
}

useradd --system --no-create-home --shell /usr/sbin/nologin "$P"
install -d -o "$P" -m 0755 "$T/php" "$T/php/dest" "$T/php/ws" "$T/php/src"
echo "some content" >"$T/php/src/a.txt"
chown "$P" "$T/php/src/a.txt"

step "install (staged, no systemd)"
"$SRC/scripts/install.sh" --build-dir "$BUILD" --php-user "$P" "${OPTS[@]}" >"$T/install.log" 2>&1 ||
  { cat "$T/install.log"; fail "install.sh failed"; }
grep -q "dozorurur started as $U" "$T/install.log" || { cat "$T/install.log"; fail "no start line"; }
pid=$(server_pid)
[ -n "$pid" ] || fail "no server running after the install"
[ "$(euid_of "$pid")" = "$(id -u "$U")" ] || fail "server runs as uid $(euid_of "$pid"), not $U"
[ "$(stat -c '%U:%G %a' "$ROOT/tmp/dozorurur/sock_001.sock")" = "$U:$G 660" ] || fail "socket owner/mode"
[ -f "$DEST/usr/local/include/zudurivi/zudurivi.stub.php" ] || fail "IDE stub not installed"
[[ "$("$SBIN" --version)" == "dozorurur "* ]] || fail "--version"
no_root_files "the first start"

step "PHP as a member of the group"
php_as_user --ri zudurivi >"$T/ri.out" 2>&1 || true
grep -q 'index server answers => yes' "$T/ri.out" ||
  { cat "$T/ri.out" "$ROOT/var/log/dozorurur.log"; fail "php --ri: server not answering"; }
[ "$(backup_and_list snap.0001)" = "snap.0001" ] || fail "backup as the PHP user"

step "started by hand as root"
wait_stopped "$pid"
ZUDURIVI_ROOT=$ROOT "$SBIN" --group "$G" 2>>"$T/by-hand.log" || { cat "$T/by-hand.log"; fail "start as root"; }
pid=$(server_pid)
[ "$(euid_of "$pid")" = "$(id -u "$U")" ] || fail "started by root, runs as uid $(euid_of "$pid")"
[ "$(backup_and_list snap.0002)" = "snap.0001 snap.0002" ] || fail "backup after the start by hand"
no_root_files "a start by root"

step "dozorurur --check as root"
wait_stopped "$pid"
ZUDURIVI_ROOT=$ROOT "$SBIN" --check >"$T/check.out" 2>"$T/check.log" ||
  { cat "$T/check.out" "$T/check.log"; fail "check as root"; }
no_root_files "the check"

step "install again (upgrade)"
"$SRC/scripts/install.sh" --build-dir "$BUILD" --php-user "$P" "${OPTS[@]}" >"$T/install2.log" 2>&1 ||
  { cat "$T/install2.log"; fail "second install.sh failed"; }
[ "$(backup_and_list -)" = "snap.0001 snap.0002" ] || fail "index lost by the upgrade"
# An upgrade over a running server stops it first.
pid=$(server_pid)
"$SRC/scripts/install.sh" --build-dir "$BUILD" --php-user "$P" "${OPTS[@]}" >"$T/install3.log" 2>&1 ||
  { cat "$T/install3.log"; fail "install over a running server failed"; }
grep -q "stopping dozorurur (pid $pid)" "$T/install3.log" || fail "running server not stopped first"
[ "$(backup_and_list -)" = "snap.0001 snap.0002" ] || fail "index lost by the upgrade of a running server"

step "uninstall keeps the index"
"$SRC/scripts/uninstall.sh" "${OPTS[@]}" >"$T/uninstall.log"
[ -z "$(server_pid)" ] || fail "server still running after uninstall"
[ ! -e "$SBIN" ] && [ ! -e "$EXT" ] && [ ! -e "$PLUGIN" ] || fail "files left by uninstall"
[ -f "$ROOT/var/lib/dozorurur/WiredTiger" ] || fail "uninstall removed the index"
getent passwd "$U" >/dev/null || fail "uninstall removed the service user"

step "uninstall --purge"
"$SRC/scripts/uninstall.sh" --purge "${OPTS[@]}" >"$T/purge.log"
[ ! -e "$ROOT" ] || fail "purge left $ROOT: $(find "$ROOT")"
! getent passwd "$U" >/dev/null && ! getent group "$G" >/dev/null || fail "purge left the user or group"
echo "install test passed"

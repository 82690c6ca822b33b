# Shared by scripts/install.sh and scripts/uninstall.sh (sourced, not run).
# Both take the same options for where things are, with the same defaults.

prefix=/usr/local
destdir=
root=/usr/local/durudov
svc_user=dozorurur
svc_group=zudurivi
use_systemd=auto

die() { echo "$(basename "$0"): $*" >&2; exit 1; }

# Takes one shared option from "$@" and sets `used` to the number of words
# it took (0: not a shared option).
shared_option() {
  used=2
  case "$1" in
    --prefix) prefix=${2:?--prefix needs a directory} ;;
    --destdir) destdir=${2:?--destdir needs a directory} ;;
    --root) root=${2:?--root needs a directory} ;;
    --user) svc_user=${2:?--user needs a name} ;;
    --group) svc_group=${2:?--group needs a name} ;;
    --no-systemd) use_systemd=no; used=1 ;;
    *) used=0 ;;
  esac
}

check_settings() {
  [ "$(id -u)" = 0 ] || die "run it as root: 'sudo $0 ...', or 'su -c \"$0 ...\"' where there is no sudo"
  case "$root" in /?*) ;; *) die "--root must be an absolute path other than /" ;; esac
  case "$prefix" in /*) ;; *) die "--prefix must be an absolute path" ;; esac
  if [ -n "$destdir" ]; then
    case "$destdir" in /?*) ;; *) die "--destdir must be an absolute path other than /" ;; esac
    use_systemd=no  # a staged install is not the running system
  fi
  if [ "$use_systemd" = auto ]; then
    if [ -d /run/systemd/system ]; then use_systemd=yes; else use_systemd=no; fi
  fi
  root=${root%/}
  sbin=$destdir$prefix/sbin/dozorurur
  socket_lock=$root/tmp/dozorurur/sock_001.sock.lock
  data_dir=$root/var/lib/dozorurur
  server_log=$root/var/log/dozorurur.log
  unit_file=$destdir/lib/systemd/system/dozorurur.service
}

# The environment the server needs when the root is not the built-in one.
root_env() {
  if [ "$root" != /usr/local/durudov ]; then echo "ZUDURIVI_ROOT=$root"; fi
}

# The pid of the server serving on this root: the process holding the lock
# of its socket (every running dozorurur holds one).  Empty when none.
server_pid() {
  [ -e "$socket_lock" ] || return 0
  local ino
  ino=$(stat -c %i "$socket_lock")
  awk -v ino="$ino" '$2 == "FLOCK" { n = split($6, f, ":"); if (f[n] == ino) print $5 }' /proc/locks |
    while read -r pid; do
      if [ "$(basename "$(readlink "/proc/$pid/exe" 2>/dev/null)")" = dozorurur ]; then echo "$pid"; fi
    done | head -n1
}

# Stops the server of this root that runs outside systemd: SIGTERM, then
# waits for its orderly stop (final checkpoint) as long as the unit would.
stop_plain_server() {
  local pid
  pid=$(server_pid)
  [ -n "$pid" ] || return 0
  echo "stopping dozorurur (pid $pid)"
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 1200); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  die "dozorurur (pid $pid) did not stop within 120 s"
}

stop_server() {
  if [ "$use_systemd" = yes ] && systemctl is-active --quiet dozorurur.service; then
    systemctl stop dozorurur.service
  fi
  stop_plain_server
}

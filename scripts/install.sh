#!/usr/bin/env bash
# Installs zudurivi for the system.  Run it as root on Debian 12, directly or
# with sudo where there is one; it works the same with or without systemd:
#   - builds (Release) and runs `cmake --install`;
#   - creates the user dozorurur and the group zudurivi; PHP's users (www-data,
#     or those given with --php-user) join the group so that they can reach
#     the socket and the lock directories, but not the index data;
#   - creates the fixed directories under /usr/local/durudov;
#   - enables the extension for the CLI and PHP-FPM (phpenmod);
#   - starts dozorurur as the user dozorurur: under systemd (enabled at boot)
#     when systemd runs, otherwise directly (detached, its log in
#     /usr/local/durudov/var/log/dozorurur.log), printing the command that
#     starts it again after a reboot.
# Run over an existing install it is the upgrade: the server is stopped, the
# files replaced, and the server started again on the index it had.
#
#   scripts/install.sh [--php-user USER]... [--prefix DIR] [--no-systemd]
#                      [--build-dir DIR] [--destdir DIR] [--root DIR]
#                      [--user NAME] [--group NAME]
#
# --build-dir installs from a tree already built there (no configure, no
# build).  --destdir stages every file below DIR (no phpenmod, no systemd),
# --root moves the fixed directories (the server and PHP then need
# ZUDURIVI_ROOT=DIR), --user/--group name the service user and group: these
# are for packaging and for the install test.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/install_common.sh

php_users=()
build_dir=
while [ $# -gt 0 ]; do
  shared_option "$@"
  if [ "$used" -gt 0 ]; then shift "$used"; continue; fi
  case "$1" in
    --php-user) php_users+=("${2:?--php-user needs a name}"); shift ;;
    --build-dir) build_dir=${2:?--build-dir needs a directory}; shift ;;
    *) die "usage: $0 [--php-user USER]... [--prefix DIR] [--no-systemd] [--build-dir DIR] [--destdir DIR] [--root DIR] [--user NAME] [--group NAME]" ;;
  esac
  shift
done
check_settings
if [ ${#php_users[@]} -eq 0 ] && getent passwd www-data >/dev/null; then php_users=(www-data); fi

build() {
  scripts/setup.sh
  build_dir=${ZUD_BUILD:-build-release}
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
  cmake --build "$build_dir" -j"$(nproc)" --target dozorurur zudurivi zudurivi_local zudurivi_local_v1
}

make_users() {
  getent group "$svc_group" >/dev/null || groupadd --system "$svc_group"
  getent passwd "$svc_user" >/dev/null ||
    useradd --system --gid "$svc_group" --home-dir "$data_dir" --no-create-home \
            --shell /usr/sbin/nologin "$svc_user"
  for u in "${php_users[@]}"; do
    if getent passwd "$u" >/dev/null; then usermod -a -G "$svc_group" "$u"; fi
  done
}

make_directories() {
  local R=$root
  install -d -o root -g root -m 0755 "$R" "$R/tmp" "$R/var" "$R/var/run" "$R/var/lib" "$R/var/log"
  install -d -o "$svc_user" -g "$svc_group" -m 0750 "$R/tmp/dozorurur"    # the socket (0660)
  install -d -o "$svc_user" -g "$svc_group" -m 0750 "$data_dir"           # index data: names listable (exportDB), files 0600
  install -d -o root -g "$svc_group" -m 1770 "$R/var/run/dozorurur"       # account lock files
  install -d -o root -g "$svc_group" -m 0755 "$R/var/run/duduririz5"
  install -d -o root -g "$svc_group" -m 1770 "$R/var/run/duduririz5/logs" # log lock files
  # A server once started by hand as root left files the service user cannot
  # open: give them back.
  find "$data_dir" "$R/tmp/dozorurur" -mindepth 1 ! -user "$svc_user" \
       -exec chown "$svc_user:$svc_group" {} +
  [ -e "$server_log" ] || install -o "$svc_user" -g "$svc_group" -m 0640 /dev/null "$server_log"
}

# The unit as installed names the default paths, user and group.
adapt_unit() {
  [ -f "$unit_file" ] || return 0
  local env_line
  env_line=$(root_env)
  sed -i -e "s|^User=.*|User=$svc_user|" -e "s|^Group=.*|Group=$svc_group|" \
         -e "s|^ExecStart=.*|ExecStart=$prefix/sbin/dozorurur --foreground --group $svc_group|" \
         -e '/^Environment=ZUDURIVI_ROOT=/d' "$unit_file"
  if [ -n "$env_line" ]; then sed -i "/^\[Service\]/a Environment=$env_line" "$unit_file"; fi
}

# The command that starts the server outside systemd, as the service user.
plain_start_command() {
  local env_part=
  if [ -n "$(root_env)" ]; then env_part="env $(root_env) "; fi
  echo "runuser -u $svc_user -- $env_part$sbin --group $svc_group 2>>$server_log"
}

start_plain() {
  local cmd
  cmd=$(plain_start_command)
  if ! bash -c "$cmd"; then
    tail -n 20 "$server_log" >&2
    die "dozorurur did not start (its log: $server_log)"
  fi
  echo "dozorurur started as $svc_user (pid $(server_pid)), log $server_log"
  echo "systemd is not in use: after a reboot start it again with:"
  echo "  $cmd"
}

start_systemd() {
  systemctl daemon-reload
  systemctl enable dozorurur.service
  systemctl restart dozorurur.service
  systemctl try-restart php8.2-fpm.service 2>/dev/null || true
  echo "dozorurur runs under systemd: systemctl status dozorurur, journalctl -u dozorurur"
}

if [ -z "$build_dir" ]; then build; fi
[ -x "$build_dir/server/dozorurur" ] || die "$build_dir holds no build (no server/dozorurur)"
stop_server
DESTDIR=$destdir cmake --install "$build_dir" --prefix "$prefix" >/dev/null
make_users
make_directories
adapt_unit
if [ -z "$destdir" ] && command -v phpenmod >/dev/null; then phpenmod -v 8.2 -s ALL zudurivi; fi
if [ "$use_systemd" = yes ]; then start_systemd; else start_plain; fi
echo "installed: $sbin, extension $destdir$(php-config --extension-dir)/zudurivi.so," \
     "plug-ins $destdir$prefix/lib/zudurivi/, IDE stub $destdir$prefix/include/zudurivi/zudurivi.stub.php"
echo "check it: php --ri zudurivi (\"index server answers => yes\")"

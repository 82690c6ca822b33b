#!/usr/bin/env bash
# Removes what scripts/install.sh installed: stops the server (and disables
# its unit under systemd), disables the extension for PHP, removes the
# programs, plug-ins, headers, extension, ini file and unit.  The index (the
# data directory), the other fixed directories and the user and group stay,
# so that a later install finds everything as it was; --purge removes them as
# well.  Run it as root with the options the install was given.
#
#   scripts/uninstall.sh [--purge] [--prefix DIR] [--no-systemd] [--destdir DIR]
#                        [--root DIR] [--user NAME] [--group NAME]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/install_common.sh

purge=no
while [ $# -gt 0 ]; do
  shared_option "$@"
  if [ "$used" -gt 0 ]; then shift "$used"; continue; fi
  case "$1" in
    --purge) purge=yes ;;
    *) die "usage: $0 [--purge] [--prefix DIR] [--no-systemd] [--destdir DIR] [--root DIR] [--user NAME] [--group NAME]" ;;
  esac
  shift
done
check_settings

if [ "$use_systemd" = yes ] && [ -f "$unit_file" ]; then
  systemctl disable --now dozorurur.service || true
fi
stop_plain_server
if [ -z "$destdir" ] && command -v phpdismod >/dev/null; then phpdismod -v 8.2 -s ALL zudurivi || true; fi

rm -f "$sbin" "$destdir$(php-config --extension-dir)/zudurivi.so" \
      "$destdir/etc/php/8.2/mods-available/zudurivi.ini" "$unit_file"
rm -rf "$destdir$prefix/lib/zudurivi" "$destdir$prefix/include/zudurivi"
if [ "$use_systemd" = yes ]; then systemctl daemon-reload; fi
echo "removed zudurivi's programs, plug-ins, headers and PHP extension"

if [ "$purge" = no ]; then
  echo "kept the index in $data_dir, the directories under $root and the user $svc_user" \
       "(scripts/uninstall.sh --purge removes them)"
  exit 0
fi
rm -rf "$data_dir" "$root/tmp/dozorurur" "$root/var/run/dozorurur" "$root/var/run/duduririz5" \
       "$server_log"
# The parents go only when nothing else is left in them.
for d in "$root/var/lib" "$root/var/log" "$root/var/run" "$root/var" "$root/tmp" "$root"; do
  rmdir "$d" 2>/dev/null || true
done
if getent passwd "$svc_user" >/dev/null; then userdel "$svc_user"; fi
if getent group "$svc_group" >/dev/null; then groupdel "$svc_group"; fi
echo "purged: the index, $root and the user $svc_user and group $svc_group"

#!/usr/bin/env bash
# Installs zudurivi for the system (run as root on Debian 12):
#   - builds (Release) and runs `cmake --install`;
#   - creates the user dozorurur and the group zudurivi; PHP's user (www-data,
#     or the users given with --php-user) joins the group so that it can reach
#     the socket and the lock directories, but not the index data;
#   - creates the fixed directories under /usr/local/durudov;
#   - enables the extension for the CLI and PHP-FPM (phpenmod);
#   - enables and starts dozorurur under systemd when systemd runs.
#   scripts/install.sh [--php-user USER]... [--prefix /usr/local]
set -euo pipefail
cd "$(dirname "$0")/.."

prefix=/usr/local
php_users=()
while [ $# -gt 0 ]; do
  case "$1" in
    --php-user) php_users+=("$2"); shift ;;
    --prefix) prefix=$2; shift ;;
    *) echo "usage: $0 [--php-user USER]... [--prefix DIR]" >&2; exit 2 ;;
  esac
  shift
done
[ ${#php_users[@]} -gt 0 ] || php_users=(www-data)

scripts/setup.sh
ZUD_BUILD=${ZUD_BUILD:-build-release}
cmake -S . -B "$ZUD_BUILD" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build "$ZUD_BUILD" -j"$(nproc)" --target dozorurur zudurivi zudurivi_local zudurivi_local_v1
cmake --install "$ZUD_BUILD" >/dev/null

getent group zudurivi >/dev/null || groupadd --system zudurivi
getent passwd dozorurur >/dev/null ||
  useradd --system --gid zudurivi --home-dir /usr/local/durudov/var/lib/dozorurur \
          --shell /usr/sbin/nologin dozorurur
for u in "${php_users[@]}"; do
  if getent passwd "$u" >/dev/null; then usermod -a -G zudurivi "$u"; fi
done

R=/usr/local/durudov
install -d -o root -g root -m 0755 "$R" "$R/tmp" "$R/var" "$R/var/run" "$R/var/lib"
install -d -o dozorurur -g zudurivi -m 0750 "$R/tmp/dozorurur"        # the socket (0660)
install -d -o dozorurur -g zudurivi -m 0750 "$R/var/lib/dozorurur"   # index data: names listable (exportDB), files 0600
install -d -o root -g zudurivi -m 1770 "$R/var/run/dozorurur"          # account lock files
install -d -o root -g zudurivi -m 0755 "$R/var/run/duduririz5"
install -d -o root -g zudurivi -m 1770 "$R/var/run/duduririz5/logs"    # log lock files

if command -v phpenmod >/dev/null; then phpenmod -v 8.2 -s ALL zudurivi; fi

if [ -d /run/systemd/system ]; then
  systemctl daemon-reload
  systemctl enable --now dozorurur.service
  systemctl restart 'php8.2-fpm.service' 2>/dev/null || true
else
  echo "systemd is not running: start the server with: $prefix/sbin/dozorurur --group zudurivi" >&2
fi
echo "installed: extension $(php-config --extension-dir)/zudurivi.so, plug-ins $prefix/lib/zudurivi/"

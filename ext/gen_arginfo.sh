#!/usr/bin/env bash
# Regenerates zudurivi_arginfo.h from zudurivi.stub.php with PHP's gen_stub.php.
# gen_stub.php wants its PHP-Parser beside it; we give it Debian's (package
# php-parser) in a scratch copy instead of letting it download one.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
GEN_STUB=${GEN_STUB:-$(php-config --extension-dir)/build/gen_stub.php}
PARSER=/usr/share/php/PhpParser
if [ ! -d "$PARSER" ]; then
  echo "gen_arginfo: $PARSER missing; install the Debian package php-parser" >&2
  exit 1
fi
SCRATCH=$(mktemp -d)
trap 'rm -rf "$SCRATCH"' EXIT
cp "$GEN_STUB" "$SCRATCH/gen_stub.php"
version=$(sed -n 's/.*\$version = "\([0-9.]*\)".*/\1/p' "$GEN_STUB" | head -n1)
mkdir -p "$SCRATCH/PHP-Parser-$version/lib"
ln -s "$PARSER" "$SCRATCH/PHP-Parser-$version/lib/PhpParser"
php "$SCRATCH/gen_stub.php" -f "$HERE/zudurivi.stub.php"

#!/usr/bin/env bash
# Lists every include that breaks the layering of core/ (see core/README.md):
# an include that runs from a lower layer to a higher one, across two
# operations, from the index server into anything but base/ and wire/, from the
# binding past the facade, or from a plug-in into core/; and any part of
# core/ but the operation-failure helper that includes the error slot.  Prints nothing and
# exits 0 when the tree is clean; otherwise prints "file:line: include" per
# offence and exits 1.
set -euo pipefail
cd "$(dirname "$0")/.."

# What each folder may include of core/ (its own folder is always allowed).
allowed() {
  case "$1" in
    core/base)        echo "base" ;;
    core/fs)          echo "base" ;;
    core/wire)        echo "base" ;;
    core/client)      echo "base wire" ;;
    core/engine)      echo "base fs wire client" ;;
    core/backup|core/restore|core/browse|core/maintenance)
                      echo "base fs wire client engine" ;;
    core/facade)      echo "base wire client engine" ;;
    ext)              echo "base facade backup restore browse maintenance" ;;
    server)           echo "base wire" ;;
    plugins/*)        echo "" ;;
    *)                echo "*" ;;
  esac
}

layers="base fs wire client engine backup restore browse maintenance facade"
status=0
while IFS= read -r file; do
  dir=$(dirname "$file")
  case "$dir" in core/*) own=${dir#core/} ;; *) own="" ;; esac
  ok=$(allowed "$dir")
  [ "$ok" = "*" ] && continue
  while IFS=: read -r line text; do
    target=$(sed -E 's/^#include "([^/"]+)\/.*/\1/' <<<"$text")
    [ "$target" = "$text" ] && continue                 # not a layer-qualified include
    case " $layers " in *" $target "*) ;; *) continue ;; esac
    [ "$target" = "$own" ] && continue
    case " $ok " in *" $target "*) continue ;; esac
    echo "$file:$line: $text"
    status=1
  done < <(grep -n '^#include "' "$file" || true)
done < <(git ls-files 'core/*' 'ext/*' 'server/*' 'plugins/*' | grep -E '\.(h|cc)$')

# The process-wide error slot has two writers: the one helper that records an
# operation's fatal error, and the binding.
while IFS= read -r hit; do
  echo "$hit"
  status=1
done < <(git grep -n '#include "base/error_slot.h"' -- core |
         grep -vE '^core/(base/error_slot|engine/op_context)\.cc:' || true)
exit $status

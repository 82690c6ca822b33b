#!/usr/bin/env bash
# Runs .phpt folders with the extension (and the servers the tests start)
# built under AddressSanitizer and UndefinedBehaviorSanitizer.
#   run_asan.sh [phpt dir...]        default: every folder of tests/phpt
#   ZUD_ASAN_BUILD   build directory (default <source>/build-asan-php)
#   ZUD_ASAN_JOBS    build parallelism (default 8)
# PHP itself is not instrumented, so the sanitizer runtime is preloaded into
# it (and into everything run.sh starts), after libzud_no_deepbind.so, which
# keeps PHP from opening the extension with RTLD_DEEPBIND (the sanitizer
# refuses that; hence also verify_asan_link_order=0).  Leak detection is off:
# PHP leaves its own allocations to the end of the process.  Undefined behaviour aborts
# (the build uses -fno-sanitize-recover), so any report fails the test that
# caused it.
set -euo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${ZUD_ASAN_BUILD:-$SRC/build-asan-php}
JOBS=${ZUD_ASAN_JOBS:-8}
DIRS=("$@")
if [ ${#DIRS[@]} -eq 0 ]; then
  for d in "$SRC"/tests/phpt/*/; do
    [ "$(basename "$d")" = lib ] || DIRS+=("${d%/}")
  done
fi

cmake -S "$SRC" -B "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DZUD_SANITIZE=ON >"$BUILD.cmake.log" 2>&1 \
  || { cat "$BUILD.cmake.log"; exit 1; }
targets=(zudurivi dozorurur zud_index_fill zud_swap zud_no_deepbind)
# The list is read whole first: grep -q leaving the pipe early would fail
# the pipeline (pipefail) and drop targets that exist.
available=$(cmake --build "$BUILD" --target help)
for t in fake_index_server zud_test_plugins zudurivi_local zudurivi_local_v1; do
  if grep -q "^\.\.\. $t\$" <<<"$available"; then targets+=("$t"); fi
done
cmake --build "$BUILD" -j"$JOBS" --target "${targets[@]}"

LIBASAN=$(gcc -print-file-name=libasan.so)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:verify_asan_link_order=0:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for d in "${DIRS[@]}"; do
  echo "== $d (ASan+UBSan)"
  LD_PRELOAD="$BUILD/tests/tools/libzud_no_deepbind.so:$LIBASAN" \
    "$SRC/tests/phpt/run.sh" "$BUILD" "$d" || status=1
done
exit $status

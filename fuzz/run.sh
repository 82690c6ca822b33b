#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (-fsanitize=fuzzer,address,undefined)
# in a build directory of their own and runs each one for a bounded time,
# starting from its seed corpus in fuzz/corpus/<target>/.  Fails when a target
# crashes, reports a sanitizer error, fails one of its own checks, times out
# on one input or leaks.
#
#   fuzz/run.sh [target...]          default: every target
#   ZUD_FUZZ_SECONDS   seconds per target (default 20)
#   ZUD_FUZZ_BUILD     build directory (default <source>/build-fuzz)
#   ZUD_FUZZ_JOBS      build parallelism (default 8)
#
# New inputs that raise coverage go to a scratch corpus under the build
# directory, never into the committed seeds; a crashing input is saved there as
# crash-* and its path printed.
set -euo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${ZUD_FUZZ_BUILD:-$SRC/build-fuzz}
mkdir -p "$BUILD"
BUILD=$(cd "$BUILD" && pwd)
SECONDS_EACH=${ZUD_FUZZ_SECONDS:-20}
JOBS=${ZUD_FUZZ_JOBS:-8}
TARGETS=("$@")
if [ ${#TARGETS[@]} -eq 0 ]; then
  TARGETS=(records_fuzzer client_reply_fuzzer export_import_fuzzer server_request_fuzzer)
fi

cmake -S "$SRC" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link" \
  -DZUD_SANITIZE=ON -DZUD_FUZZ=ON -DZUD_BUILD_EXT=OFF >"$BUILD.cmake.log" 2>&1 \
  || { cat "$BUILD.cmake.log"; exit 1; }
cmake --build "$BUILD" -j"$JOBS" --target "${TARGETS[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for t in "${TARGETS[@]}"; do
  work="$BUILD/fuzz-work/$t"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/tmp"
  echo "== $t: ${SECONDS_EACH}s"
  #: the server logs every refused request on standard error;
  # libFuzzer keeps its own and the sanitizers' reports on a copy of it.
  if TMPDIR="$work/tmp" "$BUILD/fuzz/$t" -close_fd_mask=2 -max_total_time="$SECONDS_EACH" -timeout=30 \
       -rss_limit_mb=4096 -max_len=4096 -print_final_stats=1 \
       -artifact_prefix="$work/" "$work/corpus" "$SRC/fuzz/corpus/$t" >"$work/log" 2>&1; then
    grep -E "^stat::number_of_executed_units|^#[0-9]+.*DONE" "$work/log" | tail -2 || true
  else
    status=1
    tail -60 "$work/log"
    echo "FAILED: $t (artifacts in $work)"
  fi
done
exit $status

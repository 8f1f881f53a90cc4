#!/usr/bin/env bash
# Sanitized checks: builds the library, the unit tests, the quellix and
# quellix-phantom commands and the fuzz targets with GCC's address and
# undefined-behaviour sanitizers into build-sanitized/, then runs
#   1. the unit tests,
#   2. one end-to-end run of quellix on the small phantom,
#   3. the fuzz targets on their seed corpora and on a fixed series of random
#      edits of them (QUELLIX_FUZZ_EDITS per target, default 4000: seconds),
#      a bounded, repeatable smoke run; scripts/fuzz.sh fuzzes for real.
# Any sanitizer report fails the check (and the script, with a non-zero status).
set -euo pipefail
case "${1:-}" in
  -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  "") ;;
  *) echo "check-sanitized.sh: unknown argument: $1" >&2; exit 2 ;;
esac

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUELLIX_SANITIZED_BUILD_DIR:-$root/build-sanitized}"
jobs="$(nproc 2>/dev/null || echo 2)"
edits="${QUELLIX_FUZZ_EDITS:-4000}"

# Every report ends the program with a status the checks see; leaks are
# reported at exit, less the one documented suppression. That suppression
# names a frame in the toolkit's library, which is built without frame
# pointers: only the slow unwinder sees it, so the code that parses parameter
# files runs with it (it makes the other tests ten times slower).
asan="halt_on_error=1:abort_on_error=0:exitcode=86:detect_leaks=1:allocator_may_return_null=1:strict_string_checks=1"
export ASAN_OPTIONS="$asan"
parameter_file_tests='^(ParameterFileTest|QuellixStartUp)\.'
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=87"
export LSAN_OPTIONS="suppressions=$root/scripts/sanitizer-suppressions.txt:print_suppressions=0"

# -O1: -O0 would halve the compile time but run the tests four times slower; -g1 gives line numbers.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -g1 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELEASE="-O1 -g1 -DNDEBUG" -DQUELLIX_SANITIZE=ON -DQUELLIX_BUILD_FUZZ=ON \
  -DQUELLIX_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target sanitized_checks

echo "== sanitized unit tests"
ctest --test-dir "$build" -L unit -E "$parameter_file_tests" --output-on-failure -j "$jobs"
ASAN_OPTIONS="$asan:fast_unwind_on_malloc=0" \
  ctest --test-dir "$build" -L unit -R "$parameter_file_tests" --output-on-failure -j "$jobs"

echo "== sanitized end-to-end run on the small phantom"
work="$(mktemp -d "${TMPDIR:-/tmp}/quellix-sanitized.XXXXXX")"
trap 'rm -rf "$work"' EXIT
"$build/apps/quellix-phantom" --preset small "$work/phantom" >"$work/phantom.log"
ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS=2 "$build/apps/quellix" "$work/phantom/params.xml" >"$work/run.log" 2>"$work/run.err" || {
  cat "$work/run.err" >&2
  echo "check-sanitized.sh: the sanitized run failed" >&2
  exit 1
}
if [ -s "$work/run.err" ]; then
  cat "$work/run.err" >&2
  echo "check-sanitized.sh: the sanitized run wrote to standard error" >&2
  exit 1
fi
outputs=$(ls "$work/phantom/output"/*.mha | wc -l)
[ "$outputs" -eq 24 ] || { echo "check-sanitized.sh: $outputs of 24 outputs written (23 and FLAIR)" >&2; exit 1; }

echo "== fuzz targets on their seed corpora and $edits edits of them"
TMPDIR="$work" "$build/fuzz/fuzz_metaimage_header" --mutate "$edits" "$root"/fuzz/corpus/metaimage-header/*
TMPDIR="$work" ASAN_OPTIONS="$asan:fast_unwind_on_malloc=0" \
  "$build/fuzz/fuzz_parameter_file" --mutate "$edits" "$root"/fuzz/corpus/parameter-file/*

echo "check-sanitized.sh: no sanitizer reports"

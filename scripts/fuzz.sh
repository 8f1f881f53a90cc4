#!/usr/bin/env bash
# Fuzzes the parameter file reader and writer and the MetaImage header check
# with AFL++ in its GCC mode (afl-g++, address sanitizer on), for a given time
# per target, starting from fuzz/corpus/<target>. Fails when a crash or a hang
# was found; the findings stay in the output directory.
#
#   scripts/fuzz.sh [SECONDS]    default 60 seconds per target
#
# Builds the two targets in build-fuzz/ (QUELLIX_FUZZ_BUILD_DIR); findings go
# to QUELLIX_FUZZ_OUTPUT (default build-fuzz/findings).
set -euo pipefail

case "${1:-}" in
  -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
esac
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"
case "$seconds" in
  ''|*[!0-9]*) echo "fuzz.sh: SECONDS must be a whole number, not \"$seconds\"" >&2; exit 2 ;;
esac
build="${QUELLIX_FUZZ_BUILD_DIR:-$root/build-fuzz}"
findings="${QUELLIX_FUZZ_OUTPUT:-$build/findings}"
command -v afl-fuzz >/dev/null && command -v afl-g++ >/dev/null ||
  { echo "fuzz.sh: needs AFL++ (scripts/setup.sh --fuzz installs the Debian package afl++)" >&2; exit 1; }

# AFL++'s GCC plugin mode (afl-g++-fast) does not load with Debian 12's GCC;
# its classic GCC mode instruments through the assembler and works.
export AFL_USE_ASAN=1 AFL_QUIET=1
CC=afl-gcc CXX=afl-g++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUELLIX_BUILD_FUZZ=ON \
  -DQUELLIX_BUILD_TESTS=OFF -DQUELLIX_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target fuzz_metaimage_header fuzz_parameter_file >/dev/null

# A shared machine: no CPU binding, no core-dump or frequency settings to insist on.
export AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_AFFINITY=1 AFL_NO_UI=1
export TMPDIR="${TMPDIR:-/tmp}"
status=0
for target in metaimage-header parameter-file; do
  executable="$build/fuzz/fuzz_${target//-/_}"
  out="$findings/$target"
  rm -rf "$out"
  mkdir -p "$findings"
  afl-fuzz -m none -t 2000 -V "$seconds" -i "$root/fuzz/corpus/$target" -o "$out" -- "$executable" @@ >"$out.log" 2>&1 ||
    { echo "fuzz.sh: afl-fuzz failed on $target (see $out.log)" >&2; status=1; continue; }
  stats="$out/default/fuzzer_stats"
  executions=$(awk -F: '/^execs_done/ {gsub(/ /, "", $2); print $2}' "$stats")
  crashes=$(find "$out/default/crashes" "$out/default/hangs" -type f ! -name README.txt | wc -l)
  echo "fuzz.sh: $target: $executions inputs in $seconds s, $crashes crashes or hangs"
  if [ "$crashes" -gt 0 ]; then
    find "$out/default/crashes" "$out/default/hangs" -type f ! -name README.txt >&2
    status=1
  fi
done
exit "$status"

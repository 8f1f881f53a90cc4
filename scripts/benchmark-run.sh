#!/usr/bin/env bash
# Runs the simulation on the standard phantom pinned to two cores with two
# worker threads, prints the time and peak memory of every stage (from the
# run's <name>_timings.tsv) and, when the kernel benchmark is built
# (scripts/setup.sh --benchmarks), the time of each exact kernel beside the
# piece it replaces, measured side by side in one process.
#
#   scripts/benchmark-run.sh
#
# Environment:
#   QUELLIX_BUILD_DIR       build directory (default: ./build)
#   QUELLIX_BENCHMARK_DIR   where the phantom and the outputs go
#                           (default: /tmp/quellix-benchmark); the phantom is
#                           generated there once and reused
#   QUELLIX_BENCHMARK_CPUS  the two cores to pin to (default: 0,1)
#   QUELLIX_BENCHMARK_THREADS  worker threads (default: 2)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUELLIX_BUILD_DIR:-$root/build}"
work="${QUELLIX_BENCHMARK_DIR:-/tmp/quellix-benchmark}"
cpus="${QUELLIX_BENCHMARK_CPUS:-0,1}"
threads="${QUELLIX_BENCHMARK_THREADS:-2}"
case "${1:-}" in
  -h|--help) sed -n '2,18p' "$0"; exit 0 ;;
  "") ;;
  *) echo "benchmark-run.sh: unknown argument: $1" >&2; exit 2 ;;
esac

quellix="$build/apps/quellix"
phantom="$build/apps/quellix-phantom"
kernels="$build/benchmarks/KernelEquivalenceBenchmark"
for program in "$quellix" "$phantom"; do
  [ -x "$program" ] || { echo "benchmark-run.sh: $program not found; build first (scripts/setup.sh)" >&2; exit 1; }
done
command -v taskset >/dev/null || { echo "benchmark-run.sh: taskset not found (package util-linux)" >&2; exit 1; }
pin=(env ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS="$threads" taskset -c "$cpus")

data="$work/standard"
if [ ! -f "$data/params.xml" ]; then
  echo "Generating the standard phantom in $data ..."
  mkdir -p "$work"
  rm -rf "$data"
  "$phantom" --preset standard --seed 1 "$data" >/dev/null
fi

output="$work/output"
rm -rf "$output"
sed "s#<output-directory>.*</output-directory>#<output-directory>$output</output-directory>#" \
  "$data/params.xml" >"$work/run.xml"
name="$(sed -n 's#.*<dataset-name>\(.*\)</dataset-name>.*#\1#p' "$work/run.xml")"

echo "Running quellix on the standard phantom (cores $cpus, $threads threads) ..."
status=0
if [ -x /usr/bin/time ]; then
  "${pin[@]}" /usr/bin/time -v "$quellix" "$work/run.xml" >"$work/run.log" 2>"$work/run.err" || status=$?
else
  "${pin[@]}" "$quellix" "$work/run.xml" >"$work/run.log" 2>"$work/run.err" || status=$?
fi
if [ "$status" -ne 0 ]; then
  echo "benchmark-run.sh: quellix failed with status $status:" >&2
  cat "$work/run.err" >&2
  exit 1
fi

echo
echo "Stages ($output/${name}_timings.tsv):"
awk -F'\t' '{ printf "  %-22s %12s %12s %12s\n", $1, $2, $3, $4 }' "$output/${name}_timings.tsv"
if grep -q "Maximum resident set size" "$work/run.err"; then
  awk -F': ' '/Elapsed \(wall clock\)/ { print "  wall clock (time -v)   " $2 }
              /Maximum resident set size/ { printf "  peak resident memory   %.1f MB\n", $2 / 1024 }' "$work/run.err"
fi

if [ -x "$kernels" ]; then
  echo
  echo "Kernels against the pieces they replace (cores $cpus, $threads threads) ..."
  "${pin[@]}" "$kernels" --benchmark_format=csv 2>/dev/null >"$work/kernels.csv"
  # Rows "Kernel/Variant/...": the first variant of a kernel is the reference.
  awk -F',' '
    /^"/ {
      name = $1; gsub(/"/, "", name)
      n = split(name, part, "/")
      kernel = part[1]; variant = (n > 1 && part[2] !~ /:/) ? part[2] : ""
      time = $3 + 0; unit = $5; gsub(/"/, "", unit)
      if (variant == "") { printf "  %-22s %-26s %10.1f %s\n", kernel, "", time, unit; next }
      if (!(kernel in reference)) { reference[kernel] = time; refname[kernel] = variant
        printf "  %-22s %-26s %10.1f %s\n", kernel, variant " (reference)", time, unit; next }
      printf "  %-22s %-26s %10.1f %s   %6.2fx faster\n", kernel, variant, time, unit, reference[kernel] / time
    }' "$work/kernels.csv"
else
  echo
  echo "($kernels not built: scripts/setup.sh --benchmarks builds it)"
fi

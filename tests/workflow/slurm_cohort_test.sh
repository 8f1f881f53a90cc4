#!/usr/bin/env bash
# A 2-case cohort of the small phantom submitted through a one-node Slurm
# cluster started on this machine, with the shipped Slurm profile; checks the
# manifest and the exported cases, and the job-status script's answers.
#
#   QUELLIX_BIN=<directory of the built commands> slurm_cohort_test.sh
#
# Exit status 77 (skipped) when not run as root: the daemons run as root.
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
workflow="$here/../../workflow"
profile="$workflow/profiles/slurm"
. "$here/slurm_cluster.sh"

fail() { echo "slurm cohort test: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || { echo "slurm cohort test: skipped, needs root"; exit 77; }
for command in mungekey munged slurmctld slurmd sbatch squeue scontrol snakemake; do
  command -v "$command" >/dev/null || fail "$command is missing (scripts/setup.sh installs slurm-wlm, munge and snakemake)"
done
for tool in quellix quellix-phantom quellix-seed quellix-export quellix-preview; do
  [ -x "${QUELLIX_BIN:-}/$tool" ] || fail "the cohort needs $tool in QUELLIX_BIN='${QUELLIX_BIN:-}'"
done

work="$(mktemp -d "${TMPDIR:-/tmp}/cohort-slurm.XXXXXX")"
cleanup() { slurm_cluster_stop; rm -rf "$work"; }
trap cleanup EXIT
trap 'exit 1' INT TERM

slurm_cluster_start "$work/cluster" 2 2000 || fail "the Slurm cluster did not start"

# The job-status script: a job that succeeds, one that fails, one never submitted.
cd "$work"
ok="$(sbatch --parsable -c 1 --mem=50 --wrap true)" || fail "sbatch refused a job"
bad="$(sbatch --parsable -c 1 --mem=50 --wrap 'exit 3')" || fail "sbatch refused a job"
finished() { [ -z "$(timeout 5 squeue --noheader --jobs "$ok,$bad" --states PENDING,RUNNING,COMPLETING 2>/dev/null)" ]; }
slurm_cluster_wait 60 finished || fail "the trivial jobs did not finish"
for expected in "$ok success" "$bad failed" "999999 failed"; do
  set -- $expected
  answer="$("$profile/status.py" "$1" 2>/dev/null)"
  [ "$answer" = "$2" ] || fail "status.py $1 answered '$answer', expected '$2'"
done

cat >"$work/cohort.yaml" <<EOF
cases: 2
seed: 9
threads: 1
bin: $QUELLIX_BIN
anatomy:
  phantom: {preset: small, seed: 3}
parameters:
  deformation-kappa: {min: 50, max: 150, scale: log}
  contrast-enhancement-type: [ring, uniform]
export: {layout: nnunet}
EOF

# CI=true makes Snakemake poll its cluster jobs every second instead of ten.
CI=true timeout 600 snakemake -s "$workflow/Snakefile" --configfile "$work/cohort.yaml" --directory "$work" \
  --profile "$profile" --jobs 2 --default-resources "slurm_partition='debug'" "slurm_account=''" \
  >"$work/snakemake.log" 2>&1 || { tail -n 60 "$work/snakemake.log" >&2; cat "$work"/logs/slurm/*.out >&2 2>/dev/null; fail "snakemake through Slurm failed"; }

python3 "$here/cohort_checks.py" "$work" "$work/cohort.yaml" || fail "the cohort's outputs are wrong"
[ -f "$work/cases/dataset.json" ] || fail "no nnU-Net dataset.json"
for rule in phantom seed simulate export; do
  expected=2; [ "$rule" = phantom ] && expected=1
  count="$(ls "$work"/logs/slurm/"$rule"-*.out 2>/dev/null | wc -l)"
  [ "$count" -eq "$expected" ] || fail "$count Slurm jobs of rule $rule, expected $expected"
done
grep -q "Submitted job" "$work/snakemake.log" || fail "snakemake did not submit through the profile"
echo "slurm cohort test passed"

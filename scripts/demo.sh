#!/usr/bin/env bash
# Installs and builds Quellix, generates the built-in synthetic healthy-brain
# data set, runs the simulator on it and writes PNG previews of the results.
#
#   scripts/demo.sh [directory]    (default: ./phantom, preset standard; an
#                                   earlier demo there is replaced)
#   QUELLIX_PRESET=small scripts/demo.sh /tmp/phantom
#   QUELLIX_PROFILE=spec scripts/demo.sh    (the simulator's default coefficients)
#   QUELLIX_PROFILE=glioblastoma scripts/demo.sh    (a case within the range of real glioblastomas)
#
# The demo uses the "visible" parameter profile: a tumour with visible
# displacement, an edema halo and a ring of enhancement.
set -euo pipefail

case "${1:-}" in
  -h|--help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  -*) echo "demo.sh: unknown option: $1" >&2; exit 2 ;;
esac
[ "$#" -le 1 ] || { echo "demo.sh: one directory at most, not: $*" >&2; exit 2; }

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
directory="${1:-$root/phantom}"
preset="${QUELLIX_PRESET:-standard}"
profile="${QUELLIX_PROFILE:-visible}"
bin="${QUELLIX_BUILD_DIR:-$root/build}/apps"

"$root/scripts/setup.sh"
"$bin/quellix-phantom" --force --preset "$preset" --profile "$profile" "$directory"
"$bin/quellix" "$directory/params.xml"
"$bin/quellix-preview" --centre-on "$directory/tumor_seed.mha" "$directory/output" "$directory/previews"
"$bin/quellix-figures" "$directory/params.xml"
echo "Outputs in $directory/output, previews in $directory/previews"

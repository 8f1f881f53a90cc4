#!/usr/bin/env bash
# Installs and builds Quellix, generates the built-in synthetic healthy-brain
# data set, runs the simulator on it and writes PNG previews of the results.
#
#   scripts/demo.sh [directory]    (default: ./phantom, preset standard)
#   QUELLIX_PRESET=small scripts/demo.sh /tmp/phantom
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
directory="${1:-$root/phantom}"
preset="${QUELLIX_PRESET:-standard}"
bin="${QUELLIX_BUILD_DIR:-$root/build}/apps"

"$root/scripts/setup.sh"
"$bin/quellix-phantom" --preset "$preset" "$directory"
"$bin/quellix" "$directory/params.xml"
"$bin/quellix-preview" --centre-on "$directory/tumor_seed.mha" "$directory/output" "$directory/previews"
echo "Outputs in $directory/output, previews in $directory/previews"

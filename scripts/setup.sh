#!/usr/bin/env bash
# Installs what Quellix needs (only the packages that are missing), then
# configures and builds it in Release in ./build.
#
#   scripts/setup.sh              install, configure, build
#   scripts/setup.sh --benchmarks also build the benchmark targets
#   scripts/setup.sh --fuzz       also install AFL++ for scripts/fuzz.sh
#
# Works on a fresh Debian 12 machine, as root or through sudo, without asking.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUELLIX_BUILD_DIR:-$root/build}"
benchmarks=OFF
fuzz=OFF
for argument in "$@"; do
  case "$argument" in
    --benchmarks) benchmarks=ON ;;
    --fuzz) fuzz=ON ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    *) echo "setup.sh: unknown option: $argument" >&2; exit 2 ;;
  esac
done

packages=(build-essential cmake pkg-config libgtest-dev libinsighttoolkit5-dev libvtk9-dev libqhull-dev nlohmann-json3-dev zlib1g-dev
          snakemake python3-yaml slurm-wlm munge elastix python3-nibabel python3-numpy)
[ "$benchmarks" = ON ] && packages+=(libbenchmark-dev)
[ "$fuzz" = ON ] && packages+=(afl++)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "setup.sh: need root or sudo to install ${missing[*]}" >&2; exit 1; }
    as_root=(sudo env DEBIAN_FRONTEND=noninteractive)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get update -qq
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

jobs="$(nproc 2>/dev/null || echo 2)"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUELLIX_BUILD_BENCHMARKS="$benchmarks"
cmake --build "$build" -j "$jobs"

#!/usr/bin/env bash
# Installs what Quellix needs (only the Debian packages that are missing),
# configures and builds it in Release in ./build, and installs the commands
# (quellix, quellix-phantom, quellix-import, ...) into PREFIX/bin, which is on
# the PATH (default /usr/local).
#
#   scripts/setup.sh                 install, configure, build, install the commands
#   scripts/setup.sh --prefix DIR    install the commands into DIR/bin instead
#   scripts/setup.sh --no-install    leave the commands in build/apps
#   scripts/setup.sh --benchmarks    also build the benchmark targets
#   scripts/setup.sh --fuzz          also install AFL++ for scripts/fuzz.sh
#
# Works on a fresh Debian 12 machine, as root or through sudo, without asking.
# Run it again after changing the sources: it rebuilds and reinstalls.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUELLIX_BUILD_DIR:-$root/build}"
benchmarks=OFF
fuzz=OFF
prefix=/usr/local
install=yes
while [ "$#" -gt 0 ]; do
  case "$1" in
    --benchmarks) benchmarks=ON ;;
    --fuzz) fuzz=ON ;;
    --no-install) install=no ;;
    --prefix)
      [ "$#" -ge 2 ] && [ -n "$2" ] || { echo "setup.sh: --prefix needs a directory" >&2; exit 2; }
      prefix="$2"; shift ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "setup.sh: unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done

# python3-pygments: Snakemake's HTML report needs it, and Debian only recommends it.
packages=(build-essential cmake pkg-config libgtest-dev libinsighttoolkit5-dev libvtk9-dev libqhull-dev nlohmann-json3-dev zlib1g-dev
          libdeflate-dev snakemake python3-yaml python3-pygments slurm-wlm munge elastix python3-nibabel python3-numpy)
[ "$benchmarks" = ON ] && packages+=(libbenchmark-dev)
[ "$fuzz" = ON ] && packages+=(afl++)

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  as_root=(sudo env DEBIAN_FRONTEND=noninteractive)
fi
need_root() {
  [ "${#as_root[@]}" -eq 0 ] || command -v sudo >/dev/null ||
    { echo "setup.sh: need root or sudo to $1" >&2; exit 1; }
}

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  need_root "install ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get update -qq
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

jobs="$(nproc 2>/dev/null || echo 2)"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUELLIX_BUILD_BENCHMARKS="$benchmarks"
cmake --build "$build" -j "$jobs"

if [ "$install" = yes ]; then
  # Only the commands are installed; an unwritable prefix is installed through sudo.
  mkdir -p "$prefix/bin" 2>/dev/null || true
  if [ -w "$prefix/bin" ]; then
    cmake --install "$build" --prefix "$prefix" --component commands >/dev/null
  else
    need_root "install the commands into $prefix/bin"
    sudo cmake --install "$build" --prefix "$prefix" --component commands >/dev/null
  fi
  echo "Commands installed in $prefix/bin"
  case ":$PATH:" in
    *":$prefix/bin:"*) ;;
    *) echo "setup.sh: $prefix/bin is not on the PATH; add it: export PATH=\"$prefix/bin:\$PATH\"" >&2 ;;
  esac
else
  echo "Commands built in $build/apps"
fi

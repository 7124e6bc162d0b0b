#!/usr/bin/env bash
# Installs the built library into a temporary prefix, then builds and runs a small
# program against it twice: through find_package(velk CONFIG) and through pkg-config,
# the second time as C++20 (the package requires C++17 or later, it forces none).
set -euo pipefail
build_dir=$1
consumer_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
libdir=$(dirname "$(find "$work/prefix" -name 'libvelk.so' | head -n 1)")
# Headers are installed by name: the private ones never.
if [ -e "$work/prefix/include/velk/internal" ]; then
  echo "install package: private headers installed" >&2
  exit 1
fi

cmake -S "$consumer_dir" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
LD_LIBRARY_PATH="$libdir" "$work/cmake-build/consumer" "$work/a.ct"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
${CXX:-c++} -std=c++20 -DVELK_CONSUMER_CXX20 -o "$work/pc-consumer" "$consumer_dir/main.cpp" $(pkg-config --cflags --libs velk)
LD_LIBRARY_PATH="$libdir" "$work/pc-consumer" "$work/b.ct"
# As the README says, without LD_LIBRARY_PATH: the library's folder as the run path.
# shellcheck disable=SC2046
${CXX:-c++} -o "$work/rpath-consumer" "$consumer_dir/main.cpp" $(pkg-config --cflags --libs velk) \
  -Wl,-rpath,"$(pkg-config --variable=libdir velk)"
env -u LD_LIBRARY_PATH "$work/rpath-consumer" "$work/c.ct"

# The Python package, when built: imported from the installed site folder alone (the
# extension finds libvelk through its run path).
module=$(find "$work/prefix" -name '_velk*.so' | head -n 1)
if [ -n "$module" ]; then
  site=$(dirname "$(dirname "$module")")
  (cd "$work" && env -u LD_LIBRARY_PATH PYTHONPATH="$site" "${PYTHON:-/usr/bin/python3}" -c '
import numpy as np, velk
velk.write_ct("py.ct", np.ones((2, 3, 4), np.uint16))
assert velk.label(velk.read_ct("py.ct").voxels)[1] == 1')
  echo "install package: the Python package imported from $site"
fi
echo "install package: find_package, pkg-config and run-path consumers built and ran"

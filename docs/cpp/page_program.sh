#!/usr/bin/env bash
# Builds the program of the site's C++ page (docs/cpp.md) as the page says, against the
# library of BUILD installed into a temporary prefix: its CMakeLists.txt with
# find_package(velk), and its pkg-config command; then runs it on the demo's head
# phantom. So the page's code compiles, links and runs as printed.
#
#     page_program.sh BUILD
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
libdir=$(dirname "$(find "$work/prefix" -name 'libvelk.so' | head -n 1)")
mkdir "$work/skull"
/usr/bin/python3 - "$work/skull" <<'PY'
import pathlib, re, sys
page = pathlib.Path("docs/cpp.md").read_text()
blocks = dict(re.findall(r"```(cmake|cpp)\n(.*?)```", page, re.S))
out = pathlib.Path(sys.argv[1])
(out / "CMakeLists.txt").write_text(blocks["cmake"])
(out / "skull.cpp").write_text(blocks["cpp"])
PY
cmake -S "$work/skull" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
PYTHONPATH="$build/python:examples" /usr/bin/python3 -c "
import sys, velk, velk_demo
velk.write(sys.argv[1], velk_demo.head_phantom(), voxel_size=(1, 1, 1.5))" "$work/head.nii"
LD_LIBRARY_PATH="$libdir" "$work/cmake-build/skull" "$work/head.nii" "$work/skull.stl"
(cd "$work/skull" && PKG_CONFIG_PATH="$libdir/pkgconfig" \
  c++ -std=c++17 skull.cpp $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs velk) -o skull)
LD_LIBRARY_PATH="$libdir" "$work/skull/skull" "$work/head.nii" "$work/skull2.stl"
cmp -s "$work/skull.stl" "$work/skull2.stl"

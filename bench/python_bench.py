#!/usr/bin/python3
"""Times the Python module velk against numpy, scipy, Open3D and velk's own C++ call.

    PYTHONPATH=build/bench/python bench/python_bench.py [REPEATS]

Run from the bench build (cmake --workflow --preset bench); bench/setup installs Open3D.
Every figure is a median of REPEATS runs (default 7) in this one process:

  read_ct      velk.read_ct on a 512^3 16-bit CT file, against
               np.fromfile(offset=8, dtype='>u2').astype('<u2') and against the C++
               readCTImage16 of the same libvelk (called through ctypes)
  label        velk.label (every processor, then one thread) against scipy.ndimage.label
               (one thread) on the labelling benchmark's volumes (a random 256^3 volume of
               density 0.3, 512^3 large shapes), with 6- and 26-connectivity, conversions
               included; the component counts must agree
  icosphere    velk.icosphere(..., 8) against Open3D's create_icosahedron followed by
               subdivide_midpoint(8), when Open3D imports
  histogram    velk.histogram (int64 bins floor(v / w)) of 16.8 M float32 values of a
               signed, CT-like distribution against numpy's fastest equivalent,
               np.bincount of the floored quotients less their minimum

The file is written in a temporary folder (TMPDIR) and read while it is in the page
cache, so the figures are of the reading work, not of the disk.
"""
import ctypes
import os
import sys
import tempfile
import time

import numpy as np
from scipy import ndimage

import velk
# The labelling benchmark's volumes, so that both benchmarks label the same masks.
from compare_label import random_volume, shapes_volume


def median_time(fn, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
        del result
    return sorted(times)[len(times) // 2]


def row(name, seconds, baseline_name, baseline, target):
    print("%-34s %9.4f s  %-38s %9.4f s  ratio %6.3f  (target %s)"
          % (name, seconds, baseline_name, baseline, seconds / baseline, target))


def libvelk_path():
    # The libvelk that the extension loaded, from the process's own map.
    with open("/proc/self/maps") as maps:
        for line in maps:
            path = line.split()[-1]
            if os.path.basename(path).startswith("libvelk.so"):
                return path
    raise RuntimeError("libvelk is not loaded")


def cxx_read_ct16(library):
    # unsigned short* readCTImage16(const char*, int*, int*, int*, float*, float*, float*)
    read = getattr(library, "_Z13readCTImage16PKcPiS1_S1_PfS2_S2_")
    read.restype = ctypes.c_void_p
    read.argtypes = [ctypes.c_char_p] + [ctypes.POINTER(ctypes.c_int)] * 3 + \
        [ctypes.POINTER(ctypes.c_float)] * 3
    free = ctypes.CDLL(None).free
    free.argtypes = [ctypes.c_void_p]

    def call(path):
        dims = [ctypes.c_int() for _ in range(3)]
        sizes = [ctypes.c_float() for _ in range(3)]
        buffer = read(path.encode(), *[ctypes.byref(d) for d in dims],
                      *[ctypes.byref(s) for s in sizes])
        free(buffer)

    return call


def write_ct16(path, volume):
    # The CT layout written by numpy itself: big-endian dimensions z, x, y, 0xFF, type
    # code 254, big-endian voxels, host-order voxel sizes.
    dim_z, dim_y, dim_x = volume.shape
    with open(path, "wb") as f:
        f.write(np.array([dim_z, dim_x, dim_y], dtype=">u2").tobytes() + bytes([255, 254]))
        volume.astype(">u2").tofile(f)
        f.write(np.ones(3, dtype=np.float32).tobytes())


def bench_read_ct(folder, repeats):
    path = os.path.join(folder, "volume.ct")
    volume = np.random.default_rng(1).integers(0, 4096, (512, 512, 512), dtype=np.uint16)
    write_ct16(path, volume)
    voxels, _ = velk.read_ct(path)
    assert np.array_equal(voxels, volume)
    del voxels, volume
    cxx = cxx_read_ct16(ctypes.CDLL(libvelk_path()))
    velk_s = median_time(lambda: velk.read_ct(path), repeats)
    numpy_s = median_time(
        lambda: np.fromfile(path, dtype=">u2", count=512 ** 3, offset=8).astype("<u2"), repeats)
    cxx_s = median_time(lambda: cxx(path), repeats)
    row("velk.read_ct 512^3 uint16", velk_s, "np.fromfile + astype", numpy_s, "<= 0.5")
    row("velk.read_ct 512^3 uint16", velk_s, "C++ readCTImage16", cxx_s, "<= 1.15")


def bench_label(repeats):
    for name, volume in [("random 256^3 d=0.3", random_volume(256, 0.3)),
                         ("shapes 512^3", shapes_volume(512))]:
        for conn in (6, 26):
            structure = ndimage.generate_binary_structure(3, 1 if conn == 6 else 3)
            n_velk = velk.label(volume, conn)[1]
            n_scipy = ndimage.label(volume, structure=structure)[1]
            assert n_velk == n_scipy, (name, conn, n_velk, n_scipy)
            velk_s = median_time(lambda: velk.label(volume, conn), repeats)
            one_s = median_time(lambda: velk.label(volume, conn, threads=1), repeats)
            scipy_s = median_time(lambda: ndimage.label(volume, structure=structure), repeats)
            row("velk.label %s N%d" % (name, conn), velk_s, "scipy.ndimage.label", scipy_s,
                "<= 0.3")
            row("  the same on one thread", one_s, "scipy.ndimage.label", scipy_s, "<= 0.3")


def bench_icosphere(repeats):
    try:
        import open3d
    except ImportError:
        print("icosphere: Open3D does not import (bench/setup installs python3-open3d)")
        return

    def open3d_sphere():
        mesh = open3d.geometry.TriangleMesh.create_icosahedron(1.0)
        return mesh.subdivide_midpoint(number_of_iterations=8)

    mesh = open3d_sphere()
    vertices, triangles = velk.icosphere((0, 0, 0), 1.0, 8)
    assert len(mesh.triangles) == len(triangles), (len(mesh.triangles), len(triangles))
    velk_s = median_time(lambda: velk.icosphere((0, 0, 0), 1.0, 8), repeats)
    open3d_s = median_time(open3d_sphere, repeats)
    row("velk.icosphere 8 refinements", velk_s, "Open3D icosahedron + subdivide(8)", open3d_s,
        "<= 0.2, i.e. >= 5x faster")


def bench_histogram(repeats):
    rng = np.random.default_rng(7)
    values = (rng.standard_normal(1 << 24) * 400 - 300).astype(np.float32)
    width = 0.5

    def numpy_histogram():
        bins = np.floor(values.astype(np.float64) / width).astype(np.int64)
        low = bins.min()
        counts = np.bincount(bins - low)
        kept = np.nonzero(counts)[0]
        return kept + low, counts[kept]

    got, want = velk.histogram(values, width), numpy_histogram()
    assert all(np.array_equal(a, b) for a, b in zip(got, want))
    velk_s = median_time(lambda: velk.histogram(values, width), repeats)
    numpy_s = median_time(numpy_histogram, repeats)
    row("velk.histogram 16.8 M values", velk_s, "numpy floor + bincount", numpy_s, "< 1")


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    with tempfile.TemporaryDirectory() as folder:
        bench_read_ct(folder, repeats)
    bench_label(repeats)
    bench_icosphere(repeats)
    bench_histogram(repeats)


if __name__ == "__main__":
    main()

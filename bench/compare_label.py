#!/usr/bin/python3
"""Times velk::labelComponents against scipy.ndimage.label on the same volumes.

Makes a 256^3 random volume of density 0.3 and a 512^3 volume of a few large shapes,
labels each with 6- and 26-connectivity in both, checks that the component counts
agree and prints the median times and their ratio.

    bench/compare_label.py [PATH/TO/labeling_bench] [REPEATS]
"""
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
from scipy import ndimage


def random_volume(dim, density):
    return (np.random.default_rng(42).random((dim, dim, dim)) < density).astype(np.uint8)


def shapes_volume(dim):
    z, y, x = np.ogrid[:dim, :dim, :dim]
    v = np.zeros((dim, dim, dim), dtype=np.uint8)
    for bx, by, bz, r, hole in [(0.25, 0.25, 0.25, 0.18, 0), (0.75, 0.3, 0.3, 0.15, 0),
                                (0.3, 0.75, 0.7, 0.2, 0), (0.72, 0.72, 0.25, 0.12, 0),
                                (0.5, 0.5, 0.8, 0.1, 0), (0.7, 0.7, 0.7, 0.2, 0.16)]:
        d2 = (x - bx * dim) ** 2 + (y - by * dim) ** 2 + (z - bz * dim) ** 2
        v[(d2 <= (r * dim) ** 2) & (d2 >= (hole * dim) ** 2)] = 1
    return v


def median_time(fn, repeats):
    times = []
    result = None
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return sorted(times)[len(times) // 2], result


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    default = os.path.join(here, "..", "build", "bench", "bench", "labeling_bench")
    program = sys.argv[1] if len(sys.argv) > 1 else default
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    cases = [("random 256^3 d=0.3", random_volume(256, 0.3)),
             ("shapes 512^3", shapes_volume(512))]
    print("%-20s %4s %10s %10s %8s %12s" % ("volume", "conn", "velk s", "scipy s", "ratio", "components"))
    failed = False
    with tempfile.TemporaryDirectory() as folder:
        for name, volume in cases:
            path = os.path.join(folder, "mask.raw")
            volume.tofile(path)  # z slowest, x fastest: the RAW layout
            dim_z, dim_y, dim_x = volume.shape
            for conn in (6, 26):
                structure = ndimage.generate_binary_structure(3, 1 if conn == 6 else 3)
                scipy_s, (_, scipy_count) = median_time(
                    lambda: ndimage.label(volume, structure=structure), repeats)
                out = subprocess.run([program, "--time", path, str(dim_x), str(dim_y), str(dim_z),
                                      str(conn), str(repeats)],
                                     check=True, capture_output=True, text=True).stdout.split()
                velk_s, velk_count = float(out[0]), int(out[1])
                agree = velk_count == scipy_count
                failed |= not agree
                print("%-20s %4d %10.4f %10.4f %8.3f %12s" % (
                    name, conn, velk_s, scipy_s, velk_s / scipy_s,
                    str(velk_count) if agree else "%d != %d" % (velk_count, scipy_count)))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""velk.SliceReader of a .nii.gz read slice by slice backwards against forwards: velk's own
file (its gzip members indexed, so that going back restarts at the slice's member) and
the same voxels compressed by Python's gzip (one member: going back restarts the stream).
A 256 x 256 x N int16 volume, page cache warm, the median of REPEATS runs.

    PYTHONPATH=build/bench/python /usr/bin/python3 bench/nifti_slices_bench.py [--slices N] [--repeats R]
"""
import argparse
import gzip
import os
import tempfile

import numpy as np

import velk
from timing import median_time


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--slices", type=int, default=200)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    n, r = args.slices, args.repeats
    rng = np.random.default_rng(7)
    volume = rng.integers(-1000, 1000, (n, 256, 256), dtype=np.int16)
    print(f"256 x 256 x {n} int16, median of {r}, {os.cpu_count()} processors, "
          f"load average {os.getloadavg()[0]:.1f}")
    with tempfile.TemporaryDirectory(dir=os.environ.get("VELK_BENCH_DIR")) as folder:
        own = os.path.join(folder, "velk.nii.gz")
        other = os.path.join(folder, "gzip.nii.gz")
        velk.write(own, volume)
        with open(os.path.join(folder, "plain.nii"), "wb") as plain:
            velk.write(plain.name, volume)
        with open(os.path.join(folder, "plain.nii"), "rb") as source:
            with gzip.open(other, "wb", compresslevel=1) as target:
                target.write(source.read())

        def reading(path, order):
            def run():
                with velk.SliceReader(path) as reader:
                    for z in order:
                        reader.read(z)
            return run

        forwards, backwards = range(n), range(n - 1, -1, -1)
        for name, path in (("velk's members", own), ("one gzip member", other)):
            ahead = median_time(reading(path, forwards), r)
            back = median_time(reading(path, backwards), r)
            print(f"{name:16s} forwards {ahead:7.3f} s  backwards {back:7.3f} s  "
                  f"ratio {back / ahead:6.1f}")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""velk.read and velk.write of NRRD (.nrrd, .nhdr) and MetaImage (.mha, .mhd) files, raw
and compressed, against numpy's fromfile and tofile of the same bytes: a 512^3 int16
volume (256 MiB), page cache warm, the median of REPEATS runs of each.

    PYTHONPATH=build/bench/python /usr/bin/python3 bench/nrrd_meta_bench.py [--size N] [--repeats R]
"""
import argparse
import os
import tempfile

import numpy as np

import velk
from timing import median_time


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=512)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    n = args.size
    rng = np.random.default_rng(7)
    # CT-like: a smooth body with noise, so that compression has something to find.
    z, y, x = np.ogrid[:n, :n, :n]
    body = ((x - n / 2) ** 2 + (y - n / 2) ** 2 < (0.4 * n) ** 2).astype(np.int16) * 1040 - 1000
    volume = (body + rng.integers(-40, 40, (n, n, n), dtype=np.int16)).astype(np.int16)
    del body
    mb = volume.nbytes / 1e6

    with tempfile.TemporaryDirectory(dir=os.environ.get("VELK_BENCH_DIR")) as folder:
        raw = os.path.join(folder, "numpy.raw")
        numpy_write = median_time(lambda: volume.tofile(raw), args.repeats)
        numpy_read = median_time(lambda: np.fromfile(raw, np.int16), args.repeats)

        # What velk's savers do: a new file beside the target, renamed over it.
        def tofile_and_rename():
            volume.tofile(raw + ".new")
            os.replace(raw + ".new", raw)

        numpy_replace = median_time(tofile_and_rename, args.repeats)
        print(f"{n}^3 int16 ({mb:.0f} MB), median of {args.repeats}; numpy tofile "
              f"{numpy_write:.3f} s (into a new file and renamed: {numpy_replace:.3f} s), "
              f"fromfile {numpy_read:.3f} s")
        print(f"{'file':<14}{'write s':>9}{'x tofile':>10}{'read s':>9}{'x fromfile':>12}"
              f"{'MB/s w':>9}{'MB/s r':>9}{'size MB':>9}")
        for extension, compress in [(".nrrd", False), (".nhdr", False), (".mha", False),
                                    (".mhd", False), (".nrrd", True), (".mha", True)]:
            stem = extension[1:] + ("z" if compress else "")
            path = os.path.join(folder, stem + extension)
            write = median_time(lambda: velk.write(path, volume, voxel_size=(0.5, 0.5, 0.8),
                                                   compress=compress), args.repeats)
            read = median_time(lambda: velk.read(path), args.repeats)
            back = velk.read(path).voxels
            assert np.array_equal(back, volume)
            del back
            stored = sum(os.path.getsize(os.path.join(folder, f)) for f in os.listdir(folder)
                         if f.startswith(stem + "."))
            name = extension + (" gzip" if compress and extension == ".nrrd" else
                                " zlib" if compress else "")
            print(f"{name:<14}{write:9.3f}{write / numpy_write:10.2f}{read:9.3f}"
                  f"{read / numpy_read:12.2f}{mb / write:9.0f}{mb / read:9.0f}{stored / 1e6:9.1f}")


if __name__ == "__main__":
    main()

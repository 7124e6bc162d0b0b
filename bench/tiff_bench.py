#!/usr/bin/env python3
"""velk.read of TIFF stacks in every layout against tifffile (one thread, and its own
threads where it has them) and the np.fromfile floor of the same bytes; velk.write
against tifffile.imwrite. A 512^3 uint16 volume (268 MB), page cache warm, the median
of REPEATS runs. LZW, zstd and PackBits files are made with libtiff's tiffcp, which
tifffile cannot read without imagecodecs.

    PYTHONPATH=build/default/python /usr/bin/python3 bench/tiff_bench.py [--size N] [--repeats R]
"""
import os
import shutil
import subprocess
import tempfile

import numpy as np
import tifffile

import velk
import stack_volumes
from timing import median_time


def main():
    args = stack_volumes.arguments(__doc__)
    r = args.repeats
    volume = stack_volumes.smooth_volume(args.size)
    with tempfile.TemporaryDirectory(dir=os.environ.get("VELK_BENCH_DIR")) as folder:
        f = lambda name: os.path.join(folder, name)
        floor = stack_volumes.floor(volume, folder, r)
        layouts = [("striped", {}), ("tiled 128", {"tile": (128, 128)}),
                   ("deflate", {"compression": "zlib"}),
                   ("deflate + predictor, tiled 128",
                    {"compression": "zlib", "predictor": True, "tile": (128, 128)})]
        print(f"{'layout':34s} {'velk':>7s} {'tifffile':>9s} {'tf 1 thr':>9s} "
              f"{'velk/floor':>10s} {'tifffile/velk':>13s}")
        for name, options in layouts:
            path = f(name.replace(" ", "_") + ".tif")
            tifffile.imwrite(path, volume, photometric="minisblack", **options)
            assert np.array_equal(velk.read(path).voxels, volume)
            ours = median_time(lambda: velk.read(path), r)
            theirs = median_time(lambda: tifffile.imread(path), r)
            single = median_time(lambda: tifffile.imread(path, maxworkers=1), r)
            print(f"{name:34s} {ours:7.3f} {theirs:9.3f} {single:9.3f} {ours / floor:10.2f} "
                  f"{min(theirs, single) / ours:13.2f}")
        if shutil.which("tiffcp"):
            for codec in ["lzw:2", "zstd", "packbits"]:
                path = f(codec.replace(":", "_") + ".tif")
                subprocess.run(["tiffcp", "-c", codec, f("striped.tif"), path], check=True)
                ours = median_time(lambda: velk.read(path), r)
                print(f"{'tiffcp ' + codec:34s} {ours:7.3f} {'fails':>9s} {'':9s} "
                      f"{ours / floor:10.2f}")
        ours = median_time(lambda: velk.write(f("ours.tif"), volume), r)
        theirs = median_time(lambda: tifffile.imwrite(f("theirs.tif"), volume, bigtiff=True), r)
        print(f"{'write BigTIFF':34s} {ours:7.3f} {theirs:9.3f} {'':9s} {'':10s} "
              f"{theirs / ours:13.2f}")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""velk.read of Zarr v2 arrays (128^3 chunks, every codec) against zarr-python's read
(one thread) and dask.array.from_zarr on all cores, and the np.fromfile floor; velk.write
(raw and zlib-1 chunks) against zarr-python's write of the same codec. A 512^3 uint16
volume (268 MB), page cache warm, the median of REPEATS runs.

    PYTHONPATH=build/default/python /usr/bin/python3 bench/zarr_bench.py [--size N] [--repeats R]
"""
import os
import tempfile

import dask.array as da
import numcodecs
import numpy as np
import zarr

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
        print(f"{'read, 128^3 chunks':22s} {'velk':>7s} {'zarr':>7s} {'dask 15':>8s} "
              f"{'velk/floor':>10s} {'best peer/velk':>14s}")
        codecs = [("raw", None), ("zlib-1", numcodecs.Zlib(1)),
                  ("blosc-lz4", numcodecs.Blosc("lz4", shuffle=numcodecs.Blosc.SHUFFLE)),
                  ("blosc-zstd", numcodecs.Blosc("zstd", shuffle=numcodecs.Blosc.BITSHUFFLE))]
        numcodecs.blosc.set_nthreads(1)
        for name, codec in codecs:
            path = f(name + ".zarr")
            stored = zarr.open(path, mode="w", shape=volume.shape, chunks=(128,) * 3,
                               dtype=volume.dtype, compressor=codec)
            stored[:] = volume
            assert np.array_equal(velk.read(path).voxels, volume)
            ours = median_time(lambda: velk.read(path), r)
            theirs = median_time(lambda: zarr.open(path, mode="r")[:], r)
            dasked = median_time(lambda: da.from_zarr(path).compute(scheduler="threads"), r)
            print(f"{name:22s} {ours:7.3f} {theirs:7.3f} {dasked:8.3f} {ours / floor:10.2f} "
                  f"{min(theirs, dasked) / ours:14.2f}")
        print(f"{'write':22s} {'velk':>7s} {'zarr':>7s}")
        for name, codec, compress in [("raw", None, False), ("zlib-1", numcodecs.Zlib(1), True)]:
            ours = median_time(lambda: velk.write(f("ours.zarr"), volume, compress=compress), r)

            def theirs_write():
                stored = zarr.open(f("theirs.zarr"), mode="w", shape=volume.shape,
                                   chunks=(64, 128, 128), dtype=volume.dtype, compressor=codec)
                stored[:] = volume

            theirs = median_time(theirs_write, r)
            print(f"{name + ' (64x128x128)':22s} {ours:7.3f} {theirs:7.3f} "
                  f"{'':8s} {'':10s} {theirs / ours:14.2f}")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""velk.read of Zarr v2 arrays (128^3 chunks, every codec) against zarr-python's read
(one thread) and dask.array.from_zarr on all cores, and the np.fromfile floor; velk.write
(raw, zlib-1, blosc-lz4 and blosc-zstd chunks of 64 x 128 x 128, on all cores) against
zarr-python's write of the same codec (blosc on one thread, as zarr-python calls it by
default, and on all cores) and velk.dask.write of the volume in slabs of 64 slices. A
512^3 uint16 volume (268 MB), page cache warm, the median of REPEATS runs.

    PYTHONPATH=build/bench/python /usr/bin/python3 bench/zarr_bench.py [--size N] [--repeats R]
"""
import os
import tempfile

import dask.array as da
import numcodecs
import numpy as np
import zarr

import velk
import velk.dask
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
        print(f"{'write, 64x128x128':22s} {'velk':>7s} {'zarr 1':>7s} {'zarr 15':>8s} "
              f"{'dask.write':>10s} {'best peer/velk':>14s}")
        written = [("raw", None, {}),
                   ("zlib-1", numcodecs.Zlib(1), {"codec": "zlib", "level": 1}),
                   ("blosc-lz4", numcodecs.Blosc("lz4", 5, numcodecs.Blosc.SHUFFLE),
                    {"codec": "blosc-lz4"}),
                   ("blosc-zstd", numcodecs.Blosc("zstd", 5, numcodecs.Blosc.BITSHUFFLE),
                    {"codec": "blosc-zstd", "shuffle": "bit"})]
        slabs = da.from_array(volume, chunks=(64, -1, -1))
        for name, codec, ours in written:
            velk_time = median_time(lambda: velk.write(f("ours.zarr"), volume, **ours), r)
            stored = zarr.open_group(f("ours.zarr"), mode="r")["0"]
            assert stored.compressor == codec and np.array_equal(stored[:], volume)

            def theirs_write():
                stored = zarr.open(f("theirs.zarr"), mode="w", shape=volume.shape,
                                   chunks=(64, 128, 128), dtype=volume.dtype, compressor=codec)
                stored[:] = volume

            single = median_time(theirs_write, r)
            numcodecs.blosc.set_nthreads(os.cpu_count())
            threaded = median_time(theirs_write, r) if name.startswith("blosc") else single
            numcodecs.blosc.set_nthreads(1)
            dasked = median_time(lambda: velk.dask.write(slabs, f("dask.zarr"), chunks=(64, 128, 128),
                                                         **ours), r)
            print(f"{name:22s} {velk_time:7.3f} {single:7.3f} {threaded:8.3f} {dasked:10.3f} "
                  f"{min(single, threaded) / velk_time:14.2f}")


if __name__ == "__main__":
    main()

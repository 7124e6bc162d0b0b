#!/usr/bin/python3
"""The cluster path from a file to a file on workers of bounded memory: velk.dask.read ->
velk.dask.label -> velk.dask.statistics -> velk.dask.write of a uint16 NRRD volume larger
than the workers' memory limits together, to an OME-Zarr folder (blosc-lz4 chunks, each
block its own) or a NIfTI file (each block its own region), against velk.label_file and
velk.file_statistics in this process. Reports wall times and each worker's peak resident
memory (sampled every 50 ms), and checks the labels and the table.

    PYTHONPATH=build/bench/python /usr/bin/python3 bench/dask_file_path.py \
        [--shape 2048 512 512] [--workers 2] [--memory 500MiB] [--slices 8] \
        [--to .ome.zarr|.nii]
"""
import argparse
import os
import tempfile
import threading
import time

import numpy as np

import distributed
import velk
import velk.dask


def peak_rss(client, stop, peaks):
    while not stop.is_set():
        for worker, rss in client.run(lambda: __import__("psutil").Process().memory_info().rss
                                      ).items():
            peaks[worker] = max(peaks.get(worker, 0), rss)
        time.sleep(0.05)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--shape", type=int, nargs=3, default=[2048, 512, 512])
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--memory", default="500MiB")
    parser.add_argument("--slices", type=int, default=8, help="slices a chunk")
    parser.add_argument("--to", choices=[".ome.zarr", ".nii"], default=".ome.zarr")
    args = parser.parse_args()
    shape = tuple(args.shape)
    with tempfile.TemporaryDirectory(dir=os.environ.get("VELK_BENCH_DIR")) as folder:
        f = lambda name: os.path.join(folder, name)
        rng = np.random.default_rng(3)
        volume = np.empty(shape, np.uint16)
        y, x = np.ogrid[:shape[1], :shape[2]]
        for z in range(shape[0]):  # noise below 990, cubes of 24^3 at 995 (some thousands)
            volume[z] = rng.integers(0, 990, shape[1:], dtype=np.uint16)
            volume[z][(z // 24 + y // 24 + x // 24) % 5 == 0] = 995
        velk.write(f("in.nrrd"), volume, voxel_size=(0.5, 0.5, 1.0))
        print(f"{shape} uint16 ({volume.nbytes / 2**20:.0f} MiB) on {args.workers} workers of "
              f"{args.memory}, load average {os.getloadavg()[0]:.1f}")
        del volume
        start = time.perf_counter()
        expected = velk.label_file(f("in.nrrd"), f("expected.nii"), 990, 1000, 6)
        reference = velk.file_statistics(f("expected.nii"), expected.n)
        alone = time.perf_counter() - start
        with distributed.LocalCluster(n_workers=args.workers, threads_per_worker=1,
                                      memory_limit=args.memory, dashboard_address=None,
                                      processes=True) as cluster, \
                distributed.Client(cluster) as client:
            peaks, stop = {}, threading.Event()
            sampler = threading.Thread(target=peak_rss, args=(client, stop, peaks))
            sampler.start()
            start = time.perf_counter()
            array = velk.dask.read(f("in.nrrd"), chunks=(args.slices, -1, -1))
            labels, n = velk.dask.label(array >= 990, 6)
            table = velk.dask.statistics(labels)
            if args.to == ".nii":
                velk.dask.write(labels, f("labels.nii"))
            else:
                velk.dask.write(labels, f("labels.ome.zarr"), codec="blosc-lz4")
            elapsed = time.perf_counter() - start
            stop.set()
            sampler.join()
        assert n == expected.n
        assert np.array_equal(table["area"], reference["area"])
        same = all(np.array_equal(a, b) for (_, a), (_, b) in zip(velk.volume_slices(f("labels" + args.to)),
                                                                  velk.volume_slices(f("expected.nii"))))
        assert same
        print(f"label_file + file_statistics in this process: {alone:.2f} s; {n} components")
        print(f"velk.dask read -> label -> statistics -> write to {args.to}: {elapsed:.2f} s")
        for worker, rss in sorted(peaks.items()):
            print(f"  worker {worker}: peak RSS {rss / 2**20:.0f} MiB")


if __name__ == "__main__":
    main()

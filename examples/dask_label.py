#!/usr/bin/python3
"""Labels a zarr volume larger than one worker's memory on a Dask cluster.

Writes a volume of shapes (balls, and tubes that wind across the whole volume) as a
zarr array of uint8, 1 in foreground, labels it with velk.dask.label on a cluster,
writes the labels as a zarr array of int32 with the same chunks, and prints the
component count and the ten largest components.

    PYTHONPATH=build/default/python examples/dask_label.py [options]

By default it starts a LocalCluster of 4 worker processes with a 1 GiB memory limit
each, and the volume (1280 x 1024 x 1024 voxels, 1.25 GiB of mask, 5 GiB of labels)
is larger than any one of them. With --scheduler ADDRESS it uses a running cluster
instead (for instance tcp://scheduler:8786); --dir must then be a folder that every
worker reads and writes at the same path.
"""
import argparse
import os
import shutil
import tempfile
import time

import numpy as np

import dask
import dask.array as da


def shapes(shape, tubes=12, seed=1):
    """Random balls (centre z, y, x and radius), one per 400 000 voxels, and winding
    tubes (axis, phase, amplitude, period, centre across, radius) in a volume of shape
    (z, y, x)."""
    rng = np.random.default_rng(seed)
    count = max(1, int(np.prod(shape, dtype=float) // 400_000))
    size = np.array(shape, dtype=float)
    balls = np.column_stack((rng.random((count, 3)) * size, rng.uniform(3, 20, count)))
    winding = []
    for i in range(tubes):
        axis = i % 3
        across = [size[a] for a in range(3) if a != axis]
        winding.append((axis, rng.uniform(0, 2 * np.pi), rng.uniform(0.1, 0.3) * min(across),
                        rng.uniform(0.3, 1.0) * size[axis], *(rng.random(2) * across),
                        rng.uniform(3, 8)))
    return balls, winding


def shapes_block(balls, winding, block_info=None):
    """One chunk of the volume of ``shapes``: uint8, 1 inside a ball or a tube."""
    info = block_info[None]
    (z0, z1), (y0, y1), (x0, x1) = info["array-location"]
    out = np.zeros(info["chunk-shape"], dtype=np.uint8)
    low, high = np.array((z0, y0, x0)), np.array((z1, y1, x1))
    for *centre, r in balls:
        start = np.maximum(np.floor(np.array(centre) - r).astype(int), low)
        stop = np.minimum(np.ceil(np.array(centre) + r).astype(int) + 1, high)
        if np.any(start >= stop):
            continue
        z, y, x = np.ogrid[start[0]:stop[0], start[1]:stop[1], start[2]:stop[2]]
        inside = (z - centre[0]) ** 2 + (y - centre[1]) ** 2 + (x - centre[2]) ** 2 <= r * r
        out[tuple(slice(a - l, b - l) for a, b, l in zip(start, stop, low))] |= inside
    for axis, phase, amplitude, period, u0, v0, r in winding:
        # At position t along the axis, a disc around (u, v) in the plane across it.
        across = [a for a in range(3) if a != axis]
        for t in range(low[axis], high[axis]):
            angle = 2 * np.pi * t / period + phase
            centre = (u0 + amplitude * np.sin(angle), v0 + amplitude * np.cos(angle))
            index = [t - low[axis]] * 3
            grids = []
            for a, c in zip(across, centre):
                start = max(int(np.floor(c - r)), low[a])
                stop = min(int(np.ceil(c + r)) + 1, high[a])
                index[a] = slice(start - low[a], stop - low[a])
                grids.append(np.arange(start, stop, dtype=float) - c)
            if min(g.size for g in grids) == 0:
                continue
            out[tuple(index)] |= grids[0][:, None] ** 2 + grids[1][None, :] ** 2 <= r * r
    return out


def write_shapes(path, shape, chunks, **kwargs):
    """Writes the volume of ``shapes`` as a zarr array of uint8 at ``path``."""
    balls, winding = shapes(shape, **kwargs)
    volume = da.map_blocks(shapes_block, balls, winding, dtype=np.uint8,
                           chunks=da.core.normalize_chunks(chunks, shape))
    volume.to_zarr(path, overwrite=True)


def component_sizes(labels, n):
    """Voxels per label 0..n of a dask array of labels, summed chunk by chunk in a tree."""
    count = dask.delayed(lambda block: np.bincount(block.ravel(), minlength=n + 1))
    parts = [count(block) for block in labels.to_delayed().ravel()]
    while len(parts) > 1:
        parts = [dask.delayed(np.add)(*parts[i:i + 2]) if i + 1 < len(parts) else parts[i]
                 for i in range(0, len(parts), 2)]
    return parts[0].compute()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--shape", type=int, nargs=3, default=(1280, 1024, 1024),
                        metavar=("Z", "Y", "X"))
    parser.add_argument("--chunks", type=int, default=256, help="chunk side in voxels")
    parser.add_argument("--connectivity", type=int, choices=(6, 18, 26), default=26)
    parser.add_argument("--scheduler", help="address of a running Dask scheduler")
    parser.add_argument("--workers", type=int, default=4, help="LocalCluster workers")
    parser.add_argument("--threads", type=int, default=2, help="threads per worker")
    parser.add_argument("--memory-limit", default="1GiB", help="per LocalCluster worker")
    parser.add_argument("--dir", help="folder for mask.zarr and labels.zarr (kept); "
                        "by default a temporary folder, removed at the end")
    args = parser.parse_args()

    import velk.dask
    from distributed import Client, LocalCluster

    folder = args.dir or tempfile.mkdtemp(prefix="velk-dask-")
    if args.scheduler:
        client = Client(args.scheduler)
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=args.threads,
                               memory_limit=args.memory_limit, dashboard_address=None)
        client = Client(cluster)
    try:
        print(f"Dask cluster: {len(client.scheduler_info()['workers'])} workers; "
              f"zarr arrays in {folder}")
        mask_path = os.path.join(folder, "mask.zarr")
        labels_path = os.path.join(folder, "labels.zarr")
        start = time.perf_counter()
        write_shapes(mask_path, args.shape, args.chunks)
        print(f"wrote a {' x '.join(map(str, args.shape))} mask in "
              f"{time.perf_counter() - start:.1f} s")

        start = time.perf_counter()
        labels, n = velk.dask.label(da.from_zarr(mask_path), args.connectivity)
        labels.to_zarr(labels_path, overwrite=True)
        print(f"{n} components, labels written to {labels_path} in "
              f"{time.perf_counter() - start:.1f} s")

        sizes = component_sizes(da.from_zarr(labels_path), n)
        largest = np.argsort(sizes[1:], kind="stable")[::-1][:10] + 1
        print("largest components (label: voxels):")
        for number in largest:
            print(f"  {number}: {sizes[number]}")
    finally:
        client.close()
        if not args.scheduler:
            cluster.close()
        if not args.dir:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()

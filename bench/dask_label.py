#!/usr/bin/python3
"""Times velk.dask.label on LocalClusters of 1, 2, 4 and 8 workers against velk.label.

Writes a 1024 x 1024 x 512 volume of shapes (x, y, z; the example's balls and winding
tubes) as zarr in 256^3 chunks, then, REPEATS times each and as medians:
- velk.label in this process on the whole volume read into memory (label alone, and
  read + label + write), with this process's peak memory;
- velk.dask.label from zarr to zarr on a LocalCluster of N single-threaded worker
  processes: wall time of the call (first pass, n) and of storing the labels (second
  pass), and each worker's peak resident memory during the run (reset before each
  repetition), beside its resident memory when idle.
The labels of every run are checked against velk.label's.

    PYTHONPATH=build/bench/python bench/dask_label.py [--repeats 3] [--workers 1 2 4 8]
"""
import argparse
import importlib.util
import os
import shutil
import statistics
import sys
import tempfile
import time

import numpy as np

import dask
import dask.array as da
import zarr

SHAPE = (512, 1024, 1024)  # z, y, x
CHUNK = 256


def load_example():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples",
                        "dask_label.py")
    source = importlib.util.spec_from_file_location("dask_label_example", path)
    module = importlib.util.module_from_spec(source)
    source.loader.exec_module(module)
    return module


def reset_peak():
    """Resets this process's peak resident memory (Linux: VmHWM)."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def memory():
    """(resident, peak resident) memory of this process in MiB."""
    values = {}
    with open("/proc/self/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                values[key] = int(rest.split()[0]) / 1024
    return values["VmRSS"], values["VmHWM"]


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def same_labels(path, expected):
    stored = zarr.open(path, mode="r")
    for z in range(0, SHAPE[0], CHUNK):
        if not np.array_equal(stored[z:z + CHUNK], expected[z:z + CHUNK]):
            return False
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--workers", type=int, nargs="+", default=(1, 2, 4, 8))
    parser.add_argument("--connectivity", type=int, choices=(6, 18, 26), default=26)
    args = parser.parse_args()

    import velk
    import velk.dask
    from distributed import Client, LocalCluster

    folder = tempfile.mkdtemp(prefix="velk-dask-bench-")
    try:
        mask_path = os.path.join(folder, "mask.zarr")
        labels_path = os.path.join(folder, "labels.zarr")
        with dask.config.set(scheduler="threads"):
            load_example().write_shapes(mask_path, SHAPE, CHUNK)
        print(f"volume {SHAPE[2]} x {SHAPE[1]} x {SHAPE[0]} (x, y, z), {CHUNK}^3 chunks, "
              f"connectivity {args.connectivity}, velk from {os.path.dirname(velk.__file__)}")

        # velk.label in one process.
        whole, label_only, peaks = [], [], []
        expected = n_expected = None
        for _ in range(args.repeats):
            expected = None
            reset_peak()
            base, _ = memory()
            start = time.perf_counter()
            mask = zarr.open(mask_path, mode="r")[:]
            seconds, (expected, n_expected) = timed(lambda: velk.label(mask, args.connectivity))
            zarr.save_array(labels_path, expected, chunks=(CHUNK,) * 3)
            whole.append(time.perf_counter() - start)
            label_only.append(seconds)
            peaks.append(memory()[1] - base)
            del mask
        print(f"velk.label, one process: label {statistics.median(label_only):.2f} s, "
              f"read + label + write {statistics.median(whole):.2f} s, "
              f"peak memory +{statistics.median(peaks):.0f} MiB; {n_expected} components")
        reference = statistics.median(whole)

        print("workers  call (n) s  store s  total s  vs 1 worker  vs velk.label  "
              "peak MiB per worker (max, idle)")
        totals = {}
        for workers in args.workers:
            with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                              memory_limit=None, dashboard_address=None) as cluster, \
                    Client(cluster) as client:
                idle = max(rss for rss, _ in client.run(memory).values())
                calls, stores, total, peak = [], [], [], []
                for _ in range(args.repeats):
                    client.run(reset_peak)
                    call, (labels, n) = timed(lambda: velk.dask.label(
                        da.from_zarr(mask_path), args.connectivity))
                    store, _ = timed(lambda: labels.to_zarr(labels_path, overwrite=True))
                    del labels
                    peak.append(max(hwm for _, hwm in client.run(memory).values()))
                    calls.append(call)
                    stores.append(store)
                    total.append(call + store)
                    if n != n_expected or not same_labels(labels_path, expected):
                        sys.exit(f"velk.dask.label on {workers} workers differs from velk.label")
            totals[workers] = statistics.median(total)
            first = totals[args.workers[0]]
            print(f"{workers:7d}  {statistics.median(calls):10.2f}  "
                  f"{statistics.median(stores):7.2f}  {totals[workers]:7.2f}  "
                  f"{totals[workers] / first:11.2f}  {totals[workers] / reference:13.2f}  "
                  f"{statistics.median(peak):8.0f} ({idle:.0f})")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()

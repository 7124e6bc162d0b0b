#!/usr/bin/python3
"""Peak worker memory of velk.dask.statistics on millions of components: thresholded noise
(each voxel foreground with probability 0.2, 6-connected: about 0.086 components a
voxel) read from a file with velk.dask.read, labelled with velk.dask.label (its peak
apart), then measured with velk.dask.statistics on a LocalCluster of workers of bounded
memory. Each worker's resident memory is sampled every 20 ms; the table is checked
against velk.statistics of the whole labels in this process.

With --before DIR (a Python module folder of another build of velk, e.g. the Release
build of main before this change), the runs alternate between that build and this one,
each in its own process, and the medians of each are reported.

    PYTHONPATH=build/bench/python /usr/bin/python3 bench/dask_statistics_memory.py \
        [--shape 128 512 512] [--workers 2] [--memory 1GiB] [--slices 8] [--surface] \
        [--before /work/before/build/bench/python] [--repeats 3]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def sampled_peaks(client, stop, peaks):
    """Each worker's peak resident memory into `peaks` until `stop` is set."""
    while not stop.is_set():
        for worker, rss in client.run(
                lambda: __import__("psutil").Process().memory_info().rss).items():
            peaks[worker] = max(peaks.get(worker, 0), rss)
        time.sleep(0.02)


def measure(args):
    """One run in this process: {"n", "label peak", "statistics peak", "seconds"}."""
    import numpy as np

    import distributed
    import velk
    import velk.dask

    shape = tuple(args.shape)
    with tempfile.TemporaryDirectory(dir=os.environ.get("VELK_BENCH_DIR")) as folder:
        path = os.path.join(folder, "noise.nrrd")
        noise = np.random.default_rng(7).integers(0, 256, shape, dtype=np.uint8)
        velk.write(path, noise)
        expected, count = velk.label(noise < 51, 6)
        reference = velk.statistics(expected, surface=args.surface)
        del noise, expected
        with distributed.LocalCluster(n_workers=args.workers, threads_per_worker=1,
                                      memory_limit=args.memory, dashboard_address=None,
                                      processes=True) as cluster, \
                distributed.Client(cluster) as client:
            result = {}
            for step in ("label", "statistics"):
                client.run(__import__("gc").collect)
                peaks, stop = {}, threading.Event()
                sampler = threading.Thread(target=sampled_peaks, args=(client, stop, peaks))
                sampler.start()
                start = time.perf_counter()
                try:
                    if step == "label":
                        labels, n = velk.dask.label(
                            velk.dask.read(path, chunks=(args.slices, -1, -1)) < 51, 6)
                        labels = labels.persist()
                        distributed.wait(labels)
                    else:
                        table = velk.dask.statistics(labels, surface=args.surface)
                finally:
                    stop.set()
                    sampler.join()
                result[step + " seconds"] = time.perf_counter() - start
                result[step + " peak"] = max(peaks.values()) / 2**20
        assert n == count
        for key in reference:
            np.testing.assert_allclose(table[key], reference[key], err_msg=key)
        result["n"] = n
        return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--shape", type=int, nargs=3, default=[128, 512, 512])
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--memory", default="1GiB")
    parser.add_argument("--slices", type=int, default=8, help="slices a chunk")
    parser.add_argument("--surface", action="store_true")
    parser.add_argument("--before", help="the velk Python module folder to compare with")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--one", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        print(json.dumps(measure(args)))
        return
    builds = [("after", os.environ.get("PYTHONPATH", ""))]
    if args.before:
        builds.insert(0, ("before", args.before))
    runs = {name: [] for name, _ in builds}
    for _ in range(args.repeats):
        for name, folder in builds:  # interleaved
            done = subprocess.run([sys.executable, __file__, "--one"] + sys.argv[1:],
                                  env=dict(os.environ, PYTHONPATH=folder), capture_output=True,
                                  text=True)
            if done.returncode != 0:
                lines = done.stderr.strip().splitlines()
                print(f"{name}: failed: {lines[-1] if lines else done.returncode}")
                continue
            runs[name].append(json.loads(done.stdout.strip().splitlines()[-1]))
    print(f"{tuple(args.shape)} noise, p = 0.2, 6-connected, chunks of {args.slices} slices, "
          f"surface={args.surface}, {args.workers} workers of {args.memory}, load average "
          f"{os.getloadavg()[0]:.1f}")
    for name, results in runs.items():
        if not results:
            continue
        median = {key: statistics.median(r[key] for r in results) for key in results[0]}
        print(f"{name:7s} {int(median['n'])} components; statistics: worker peak "
              f"{median['statistics peak']:.0f} MiB, {median['statistics seconds']:.2f} s; "
              f"label: worker peak {median['label peak']:.0f} MiB ({len(results)} runs, medians)")


if __name__ == "__main__":
    main()

"""velk.statistics beside scikit-image's regionprops_table and scipy.ndimage, and the
memory floor (one read of the labels: numpy's max on one thread), on label volumes:

- balls512: 512^3 uint32 labels of about 70,000 components (balls of radius 1 to 4
  voxels, 7 % of the voxels, labelled with 26-connectivity), with velk.dust beside
  skimage's remove_small_objects;
- ct: the head phantom of compare_isosurface.py (256 x 256 x 108 int16 HU), thresholded
  with velk.threshold as bone (>= 226 HU: one component), dense bone (>= 1000 HU: about
  110 patches), soft tissue (0..80 HU: one) and the band 60..100 HU (the noise's tail:
  about 5,500 components), labelled with 26-connectivity;
- shapes453M: the shapes volume repeated to 1024 x 1024 x 432 voxels (compare_label.py),
  labelled with 26-connectivity (1.8 GB of int32 labels; about 4 GB at the peak). scipy
  is left out there: sum_labels took 23 s and a peak of about 11 GB (bincount's int64
  labels and float64 weights), center_of_mass would take more; so are skimage's moments.

For ct and shapes453M the labels are also written as a CT label file by velk.label_file
(from the mask written as a CT file) and statisticsFile_bench (the bench build) times
velk::fileStatistics on it beside one read of the file and the in-memory
componentStatistics beside the C++ memory floor on 1 and all threads; cat > /dev/null
and numpy.fromfile time the read from Python. The page cache is warm: the file is read
once before the timings. Prints the median of the repetitions of each row, in seconds,
with its ratio to the floor and, for the peers, to velk.statistics on all threads of the
same columns.

    PYTHONPATH=build/bench/python /usr/bin/python3 bench/statistics_peers.py \
        [--volumes balls512,ct,shapes453M] [--repeats 5] [--bench build/bench/bench] [--quick]

--quick leaves out scipy's center_of_mass and skimage's moments (tens of seconds each).
A peer whose first call takes more than 2 minutes is not repeated.
"""
import argparse
import json
import os
import subprocess
import tempfile

import numpy as np
from scipy import ndimage
from skimage.measure import regionprops_table
from skimage.morphology import remove_small_objects

import velk
from compare_isosurface import ct_phantom
from compare_label import repeated_shapes
from timing import median_runs

COLUMNS = ("label", "area", "bbox", "centroid")
# axis_minor_length is left out: skimage 0.19 raises ValueError (a square root of a
# rounding below 0) on some thin components.
MOMENTS = COLUMNS + ("inertia_tensor", "inertia_tensor_eigvals", "axis_major_length")
SLOW = 120.0  # seconds: a peer this slow runs once


def balls(dim, fraction=0.07, seed=5):
    rng = np.random.default_rng(seed)
    mask = np.zeros((dim, dim, dim), bool)
    grid = np.arange(-4, 5)
    dz, dy, dx = np.meshgrid(grid, grid, grid, indexing="ij")
    distance = np.sqrt(dz * dz + dy * dy + dx * dx)
    want = fraction * mask.size
    set_ = 0
    while set_ < want:
        for _ in range(20000):
            c = rng.uniform(0, dim, 3)
            r = rng.uniform(1.0, 4.0)
            lo = np.maximum(np.floor(c - 4).astype(int), 0)
            hi = np.minimum(np.floor(c + 4).astype(int) + 1, dim)
            ball = distance <= r
            offset = np.floor(c - 4).astype(int)
            sl = tuple(slice(l, h) for l, h in zip(lo, hi))
            bl = tuple(slice(l - o, h - o) for l, h, o in zip(lo, hi, offset))
            mask[sl] |= ball[bl]
        set_ = int(np.count_nonzero(mask))
    return mask


def masks(volume):
    """(name, mask, writes a label file) of each case of a volume."""
    if volume == "balls512":
        yield "balls 512^3", balls(512), False
    elif volume == "ct":
        ct = ct_phantom()
        yield "ct bone >= 226 HU", velk.threshold(ct, 226), True
        yield "ct dense bone >= 1000 HU", velk.threshold(ct, 1000), True
        yield "ct soft tissue 0..80 HU", velk.threshold(ct, 0, 80), True
        yield "ct band 60..100 HU (noise)", velk.threshold(ct, 60, 100), True
    elif volume == "shapes453M":
        yield "shapes 1024x1024x432", repeated_shapes(1024, 1024, 432), True
    else:
        raise SystemExit(f"unknown volume {volume}")


def timed(call, repeats):
    """The median of `repeats` calls in seconds and the calls made: one only when the
    first is SLOW."""
    return median_runs(call, repeats, SLOW)


def scipy_boxes_counts(labels, n):
    return (ndimage.find_objects(labels),
            ndimage.sum_labels(np.ones_like(labels), labels, np.arange(1, n + 1)))


def rows_of(name, labels, n, quick, repeats):
    """(row name, call, repeats, kind): kind "floor", "velk" (velk.statistics on all
    threads), "velk+" (the same with surface and moments), "peer" or "peer+" (a peer of
    the same columns as "velk" or "velk+"), or None."""
    rows = [
        ("floor: labels.max()", lambda: labels.max(), repeats, "floor"),
        ("velk.statistics, all threads", lambda: velk.statistics(labels), repeats, "velk"),
        ("velk.statistics, 1 thread", lambda: velk.statistics(labels, threads=1), repeats, None),
        ("velk.statistics surface+moments, all threads",
         lambda: velk.statistics(labels, surface=True, moments=True), repeats, "velk+"),
        ("velk.statistics surface+moments, 1 thread",
         lambda: velk.statistics(labels, surface=True, moments=True, threads=1), repeats, None),
        ("skimage regionprops_table(label, area, bbox, centroid)",
         lambda: regionprops_table(labels, properties=COLUMNS), 3, "peer"),
    ]
    big = labels.size > 2**28
    if not big:
        rows.append(("scipy find_objects + sum_labels", lambda: scipy_boxes_counts(labels, n),
                     3, "peer"))
    if not quick and not big:
        rows.append(("skimage regionprops_table + moments",
                     lambda: regionprops_table(labels, properties=MOMENTS), 3, "peer+"))
        rows.append(("scipy center_of_mass", lambda: ndimage.center_of_mass(
            np.ones_like(labels), labels, np.arange(1, n + 1)), 3, "peer"))
    if name.startswith("balls"):
        rows.append(("velk.dust(labels, 100)", lambda: velk.dust(labels, 100), repeats, None))
        rows.append(("skimage remove_small_objects(labels, 100)",
                     lambda: remove_small_objects(labels, 100), 3, None))
    return rows


def print_row(name, seconds, runs, floor, against=None):
    ratio = f"{seconds / floor:7.1f} x floor" if floor else ""
    peer = f"  {seconds / against:7.1f} x velk" if against else ""
    note = f"  ({runs} run{'s' if runs > 1 else ''})"
    print(f"  {name:58s} {seconds:9.4f} s {ratio}{peer}{note}", flush=True)


def label_file_rows(mask, n, bench, repeats):
    """The rows of the label file of `mask`: written by velk.label_file, timed from
    Python (reads) and by statisticsFile_bench."""
    with tempfile.TemporaryDirectory(prefix="velk_stats_") as folder:
        mask_path = os.path.join(folder, "mask.ct")
        path = os.path.join(folder, "labels.ct")
        velk.write_ct(mask_path, mask.astype(np.uint8, copy=False))
        if velk.label_file(mask_path, path, connectivity=26) != n:
            raise SystemExit("velk.label_file and velk.label count differently")
        os.remove(mask_path)
        size = os.path.getsize(path)
        print(f"  label file: {size / 2**20:.0f} MiB (page cache warm)")
        subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True)
        floor, runs = timed(lambda: subprocess.run(["cat", path], stdout=subprocess.DEVNULL,
                                                   check=True), repeats)
        print_row("file: cat > /dev/null", floor, runs, None)
        print_row("file: numpy.fromfile", *timed(lambda: np.fromfile(path, np.uint32), repeats),
                  None)
        program = os.path.join(bench, "statisticsFile_bench")
        if not os.path.exists(program):
            print(f"  (no {program}: build the bench preset for the C++ rows)")
            return
        args = [program, path, str(n),
            f"--benchmark_repetitions={repeats}", "--benchmark_report_aggregates_only=true",
            "--benchmark_format=json"]
        out = json.loads(subprocess.run(args, check=True, capture_output=True,
                                        text=True).stdout)
        # One repetition reports no aggregates: its run is the median.
        medians = {b["run_name"]: b["real_time"] / 1e3 for b in out["benchmarks"]
                   if b.get("aggregate_name") == "median" or repeats == 1}
        read = medians.get("BM_ReadFileOnce/real_time")
        names = {
            "BM_ReadFileOnce/real_time": "C++: fread of the file once (16 MiB blocks)",
            "BM_FileStatistics/0/real_time": "C++: fileStatistics count/box/centroid",
            "BM_FileStatistics/1/real_time": "C++: fileStatistics + surface+moments",
            "BM_Floor/1/real_time": "C++: memory floor, 1 thread",
            "BM_Floor/0/real_time": "C++: memory floor, all threads",
            "BM_Statistics/1/0/real_time": "C++: componentStatistics, 1 thread",
            "BM_Statistics/0/0/real_time": "C++: componentStatistics, all threads",
            "BM_Statistics/1/1/real_time": "C++: componentStatistics surface+moments, 1 thread",
            "BM_Statistics/0/1/real_time": "C++: componentStatistics surface+moments, all",
        }
        for key, label in names.items():
            if key not in medians:
                continue
            # File rows against the file read, memory rows against the floor on as many
            # threads.
            one = key.startswith(("BM_Floor/1/", "BM_Statistics/1/"))
            base = read if "File" in key else medians[f"BM_Floor/{1 if one else 0}/real_time"]
            print(f"  {label:58s} {medians[key]:9.4f} s "
                  f"{medians[key] / base:7.1f} x {'read' if 'File' in key else 'floor'}"
                  f"  (median of {repeats})", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--volumes", default="balls512,ct,shapes453M")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--bench", default=os.path.join("build", "bench", "bench"))
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    print(f"load average at the start: {os.getloadavg()}, {os.cpu_count()} processors")
    for volume in args.volumes.split(","):
        for name, mask, file_rows in masks(volume):
            labels, n = velk.label(mask, 26)
            print(f"{name}: {n} components, {np.count_nonzero(labels) / labels.size:.1%} "
                  f"foreground", flush=True)
            seen = {}
            for row, call, repeats, kind in rows_of(name, labels, n, args.quick, args.repeats):
                seconds, runs = timed(call, repeats)
                if kind in ("floor", "velk", "velk+"):
                    seen[kind] = seconds
                against = {"peer": seen.get("velk"), "peer+": seen.get("velk+")}.get(kind)
                print_row(row, seconds, runs, seen.get("floor"), against)
            # statisticsFile_bench loads a copy of the labels.
            del labels
            if file_rows:
                label_file_rows(mask, n, args.bench, args.repeats)
            del mask
    print(f"load average at the end: {os.getloadavg()}")


if __name__ == "__main__":
    main()

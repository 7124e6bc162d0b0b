"""velk's distance transforms, hole filling and morphology beside scipy.ndimage and
skimage, and the memory floor, on a scan-like mask:

- bone: the head phantom of compare_isosurface.py (256 x 256 x 108 int16 HU) thresholded
  as bone (>= 226 HU) and tiled to N^3 voxels (N = 512 by default); voxel sizes 1 mm
  (isotropic) or 0.9 x 0.9 x 1.5 mm;
- labels5: the bone cut into 5 slabs along z, each its own label;
- labels: the components of the phantom's dense bone (>= 1000 HU, tiled as the bone;
  velk.label, 26-connected), about a hundred a tile.

Rows: velk on 1, 6 and 15 threads, scipy on one (once: tens of seconds), skimage's
expand_labels (isotropic only: skimage 0.19 takes no spacing). Each figure is the
median of --repeats runs, in seconds, with its ratio to scipy's (how many times
faster velk is) and to the floor: one read of the input and one write of the output
(numpy's copy of the mask into a new array of the output's dtype, one thread). The
peak is what a call adds to the process's resident memory (VmHWM after clearing it),
beside the output's size.

    PYTHONPATH=build/bench/python /usr/bin/python3 bench/morphology_peers.py [--size 512]
        [--repeats 5] [--quick]

--quick leaves the peers out.
"""
import argparse
import os
import sys

import numpy as np
from scipy import ndimage

import velk
from compare_isosurface import ct_phantom
from timing import median_time

THREADS = (1, 6, 15)
ANISOTROPIC = (0.9, 0.9, 1.5)  # x, y, z


def bone(n, level=226):
    mask = ct_phantom() >= level
    reps = [int(np.ceil(n / s)) for s in mask.shape]
    return np.ascontiguousarray(np.tile(mask, reps)[:n, :n, :n])


def ball(radius, voxel_size):
    sampling = voxel_size[::-1]
    reach = [int(np.ceil(radius / s)) for s in sampling]
    grid = np.mgrid[tuple(slice(-k, k + 1) for k in reach)].astype(float)
    squared = ((grid * np.array(sampling)[:, None, None, None]) ** 2).sum(0)
    return squared <= (radius * (1 + 1e-6)) ** 2


def memory(name):
    """A line of /proc/self/status in bytes."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(name + ":"):
                return int(line.split()[1]) * 1024
    return 0


def peak(call):
    """What `call` adds to the peak resident memory, in bytes."""
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")
    before = memory("VmRSS")
    result = call()
    added = memory("VmHWM") - before
    del result
    return added


class Table:
    def __init__(self, repeats):
        self.repeats = repeats
        print(f"{'job':34} {'by':16} {'s':>8} {'vs scipy':>9} {'vs floor':>9}")

    def row(self, job, by, seconds, peer=None, floor=None):
        versus = f"{peer / seconds:8.1f}x" if peer else ""
        over = f"{seconds / floor:8.2f}x" if floor else ""
        print(f"{job:34} {by:16} {seconds:8.3f} {versus:>9} {over:>9}", flush=True)

    def velk_rows(self, job, call, peer=None, floor=None):
        times = {}
        for t in THREADS:
            times[t] = median_time(lambda: call(t), self.repeats)
            self.row(job, f"velk {t} threads", times[t], peer, floor)
        print(f"{job:34} {'1 / 15 threads':16} {times[1] / times[15]:8.2f}x", flush=True)
        return times


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=512)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    n = args.size
    mask = bone(n)
    print(f"bone {mask.shape}, {mask.mean():.3f} foreground; {os.cpu_count()} processors;"
          f" velk {velk.__version__}; python {sys.version.split()[0]}")
    table = Table(args.repeats)
    floor32 = median_time(lambda: mask.astype(np.float32), args.repeats)
    table.row("floor: mask -> float32", "numpy", floor32)
    floor8 = median_time(lambda: mask.copy(), args.repeats)
    table.row("floor: mask -> mask", "numpy", floor8)

    for name, size in (("isotropic", (1.0, 1.0, 1.0)), ("0.9/0.9/1.5", ANISOTROPIC)):
        job = f"distance transform, {name}"
        scipy = None
        if not args.quick:
            scipy = median_time(lambda: ndimage.distance_transform_edt(mask, sampling=size[::-1]), 1)
            table.row(job, "scipy (float64)", scipy)
        table.velk_rows(job, lambda t: velk.distance_transform(mask, size, threads=t), scipy, floor32)
    added = peak(lambda: velk.distance_transform(mask, ANISOTROPIC))
    print(f"distance transform peak: +{added / 2**20:.0f} MiB for a {mask.size * 4 / 2**20:.0f} MiB"
          f" output ({added / (mask.size * 4):.3f}x)", flush=True)

    labels5 = (mask * (1 + np.arange(n) * 5 // n)[:, None, None]).astype(np.uint8)
    table.velk_rows("distance transform, 5 labels",
                    lambda t: velk.distance_transform(labels5, ANISOTROPIC, threads=t),
                    None, floor32)
    labels, count = velk.label(bone(n, 1000), 26)
    table.velk_rows(f"distance transform, {count} labels",
                    lambda t: velk.distance_transform(labels, ANISOTROPIC, threads=t),
                    None, floor32)

    scipy = None
    if not args.quick:
        scipy = median_time(lambda: ndimage.binary_fill_holes(mask), 1)
        table.row("fill holes", "scipy", scipy)
    table.velk_rows("fill holes", lambda t: velk.fill_holes(mask, threads=t), scipy, floor8)

    for radius in (3.0, 10.0):
        job = f"dilation, ball {radius:g} mm, 0.9/0.9/1.5"
        scipy = None
        if not args.quick and radius == 3.0:
            scipy = median_time(lambda: ndimage.binary_dilation(mask, ball(radius, ANISOTROPIC)), 1)
            table.row(job, "scipy", scipy)
        table.velk_rows(job, lambda t: velk.dilate(mask, radius, ANISOTROPIC, threads=t), scipy,
                        floor8)
    job = "closing, ball 3 mm, 0.9/0.9/1.5"
    table.velk_rows(job, lambda t: velk.closing(mask, 3.0, ANISOTROPIC, threads=t), None, floor8)

    job = "expand labels 3 mm, 5 labels, isotropic"
    peer = None
    if not args.quick:
        from skimage.segmentation import expand_labels

        peer = median_time(lambda: expand_labels(labels5, 3.0), 1)
        table.row(job, "skimage", peer)
    table.velk_rows(job, lambda t: velk.expand_labels(labels5, 3.0, threads=t), peer, floor8)


if __name__ == "__main__":
    main()

"""velk.statistics beside scikit-image's regionprops_table and scipy.ndimage on a 512^3
uint32 label volume of about 70,000 components (balls of radius 1 to 4 voxels, 7 % of
the voxels, labelled with 26-connectivity), and the memory floor (one read of the labels,
numpy's max). Prints the median of the repetitions of each, in seconds.

    PYTHONPATH=build/bench/python /usr/bin/python3 bench/statistics_peers.py [--quick]

--quick leaves out scipy's center_of_mass (about 13 s and 2 GB more).
"""
import statistics as stats
import sys
import time

import numpy as np
from scipy import ndimage
from skimage.measure import regionprops_table

import velk

DIM = 512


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


def timed(call, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return stats.median(times)


def main():
    quick = "--quick" in sys.argv
    labels, n = velk.label(balls(DIM), 26)
    print(f"{DIM}^3 labels, {n} components, "
          f"{np.count_nonzero(labels) / labels.size:.1%} foreground")
    columns = ("label", "area", "bbox", "centroid")
    rows = [
        ("floor: labels.max()", lambda: labels.max(), 5),
        ("velk.statistics, all threads", lambda: velk.statistics(labels), 7),
        ("velk.statistics, 1 thread", lambda: velk.statistics(labels, threads=1), 5),
        ("velk.statistics surface+moments, all threads",
         lambda: velk.statistics(labels, surface=True, moments=True), 5),
        ("skimage regionprops_table(label, area, bbox, centroid)",
         lambda: regionprops_table(labels, properties=columns), 2),
        ("scipy find_objects + sum_labels",
         lambda: (ndimage.find_objects(labels),
                  ndimage.sum_labels(np.ones_like(labels), labels, np.arange(1, n + 1))), 2),
        ("velk.dust(labels, 100)", lambda: velk.dust(labels, 100), 5),
        ("skimage remove_small_objects(labels, 100)", lambda: __import__(
            "skimage.morphology", fromlist=["x"]).remove_small_objects(labels, 100), 2),
    ]
    if not quick:
        rows.append(("scipy center_of_mass", lambda: ndimage.center_of_mass(
            np.ones_like(labels), labels, np.arange(1, n + 1)), 1))
    for name, call, repeats in rows:
        print(f"{name:58s} {timed(call, repeats):8.3f} s")


if __name__ == "__main__":
    main()

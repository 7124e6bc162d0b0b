#!/usr/bin/python3
"""Times velk::labelComponents against scipy.ndimage.label and ITK's
ConnectedComponentImageFilter, and against the memory floor, on the same volumes.

Three tables:

- scipy: a 256^3 random volume of density 0.3 and a 512^3 volume of a few large shapes,
  6- and 26-connectivity, velk on one thread and on all, medians of warm calls.
- threads: 512^3 shapes, 512^3 random of density 0.3 and the shapes volume repeated to
  1024 x 1024 x 432 (453 M voxels), 6/18/26-connectivity, at 1, 2, 4, 8 threads and all
  processors. Cold: one call in a fresh process (a fresh label buffer), the median over
  COLD processes. Warm: the median of WARM further calls in one process, each reusing
  the memory the one before freed. ITK (6 and 26 only; when bench/setup has installed it
  and the bench build found it) and the floor (one thread per slab reading the 1-byte mask
  and writing 4 bytes per voxel, into a fresh buffer and into a touched one) likewise.
  The component counts of velk, ITK and scipy must agree.
- multilabel: velk::labelSegmentation against skimage.measure.label on segmentations
  (512^3 shapes with a value per shape, 256^3 random of density 0.3 with values 1..4),
  cold and warm at 1, 2 and all threads, beside labelComponents on the same foreground
  (warm) and the floor (warm); the component counts must agree with skimage's.

    bench/compare_label.py [--bench DIR] [--cold N] [--warm N] [--threads 1,2,4,8,0]
                           [--volumes shapes512,random512,shapes453M] [--no-scipy] [--no-itk]
                           [--no-multilabel]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
from scipy import ndimage


def random_volume(dim, density):
    return (np.random.default_rng(42).random((dim, dim, dim), dtype=np.float32) < density).astype(
        np.uint8)


def shapes_volume(dim, value_per_shape=False):
    z, y, x = np.ogrid[:dim, :dim, :dim]
    v = np.zeros((dim, dim, dim), dtype=np.uint8)
    for i, (bx, by, bz, r, hole) in enumerate([(0.25, 0.25, 0.25, 0.18, 0), (0.75, 0.3, 0.3, 0.15, 0),
                                (0.3, 0.75, 0.7, 0.2, 0), (0.72, 0.72, 0.25, 0.12, 0),
                                (0.5, 0.5, 0.8, 0.1, 0), (0.7, 0.7, 0.7, 0.2, 0.16)]):
        d2 = (x - bx * dim) ** 2 + (y - by * dim) ** 2 + (z - bz * dim) ** 2
        v[(d2 <= (r * dim) ** 2) & (d2 >= (hole * dim) ** 2)] = i + 1 if value_per_shape else 1
    return v


def repeated_shapes(dim_x, dim_y, dim_z):
    tile = shapes_volume(512)
    return np.ascontiguousarray(
        np.tile(tile, (1, dim_y // 512, dim_x // 512))[:dim_z])


VOLUMES = {
    "shapes512": ("shapes 512^3", lambda: shapes_volume(512)),
    "random512": ("random 512^3 d=0.3", lambda: random_volume(512, 0.3)),
    "shapes453M": ("shapes 1024x1024x432", lambda: repeated_shapes(1024, 1024, 432)),
}


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def run(args):
    out = subprocess.run([str(a) for a in args], check=True, capture_output=True,
                         text=True).stdout.split()
    return [float(v) for v in out]


def label_times(program, path, shape, conn, threads, cold, warm, mode="--time"):
    """(cold times, warm median, components) of one labelling program."""
    dim_z, dim_y, dim_x = shape
    base = [program, mode, path, dim_x, dim_y, dim_z, conn, threads]
    colds = []
    components = None
    for _ in range(cold):
        first, _, components = run(base + [1])
        colds.append(first)
    _, warm_s, components = run(base + [warm + 1])
    return colds, warm_s, int(components)


def floor_times(program, shape, threads, cold, warm):
    dim_z, dim_y, dim_x = shape
    fresh = [run([program, "--floor", dim_x, dim_y, dim_z, threads, warm]) for _ in range(cold)]
    return median([f[0] for f in fresh]), median([f[1] for f in fresh])


def scipy_table(program, folder, repeats):
    print("velk against scipy.ndimage.label, warm medians of %d calls" % repeats)
    print("%-20s %4s %10s %10s %10s %8s %12s" % ("volume", "conn", "velk 1t s", "velk all s",
                                                 "scipy s", "all/scipy", "components"))
    failed = False
    for name, volume in [("random 256^3 d=0.3", random_volume(256, 0.3)),
                         ("shapes 512^3", shapes_volume(512))]:
        path = os.path.join(folder, "scipy.raw")
        volume.tofile(path)  # z slowest, x fastest: the RAW layout
        for conn in (6, 26):
            structure = ndimage.generate_binary_structure(3, 1 if conn == 6 else 3)
            times = []
            for _ in range(repeats):
                start = time.perf_counter()
                _, scipy_count = ndimage.label(volume, structure=structure)
                times.append(time.perf_counter() - start)
            dim_z, dim_y, dim_x = volume.shape
            one = run([program, "--time", path, dim_x, dim_y, dim_z, conn, 1, repeats + 1])
            everything = run([program, "--time", path, dim_x, dim_y, dim_z, conn, 0, repeats + 1])
            agree = int(one[2]) == scipy_count == int(everything[2])
            failed |= not agree
            print("%-20s %4d %10.4f %10.4f %10.4f %8.3f %12s" % (
                name, conn, one[1], everything[1], median(times), everything[1] / median(times),
                str(scipy_count) if agree else "%d/%d != %d" % (one[2], everything[2], scipy_count)))
        os.remove(path)
    return failed


def spread(values):
    """(median, max / median) of a list of times."""
    m = median(values)
    return m, max(values) / m


def multilabel_table(program, folder, cold, warm):
    from skimage import measure

    print()
    print("Multilabel: velk::labelSegmentation against skimage.measure.label; cold = median "
          "of %d fresh processes, warm = median of %d reused calls; mask = labelComponents on "
          "the same foreground, warm" % (cold, warm))
    print("%-24s %4s %3s | %8s %7s %8s | %8s %6s | %8s %8s | %7s %7s" % (
        "volume", "conn", "thr", "cold s", "max/med", "warm s", "mask s", "w/mask", "skimage",
        "floor to", "w/skim", "w/flr"))
    rng = np.random.default_rng(7)
    volumes = [("shapes 512^3, 6 values", shapes_volume(512, True)),
               ("random 256^3 d=0.3, 1..4",
                np.where(random_volume(256, 0.3) > 0,
                         rng.integers(1, 5, (256, 256, 256), dtype=np.uint8), 0).astype(np.uint8))]
    failed = False
    for name, volume in volumes:
        path = os.path.join(folder, "segmentation.raw")
        volume.tofile(path)
        shape = volume.shape
        floors = {t: floor_times(program, shape, t, 1, warm) for t in (1, 2, 0)}
        for conn in (6, 26):
            times = []
            for _ in range(max(1, min(warm, 3))):
                start = time.perf_counter()
                expected = measure.label(volume, connectivity=1 if conn == 6 else 3, background=0)
                times.append(time.perf_counter() - start)
            skimage_count = int(expected.max())
            del expected
            for t in (1, 2, 0):
                colds, w, k = label_times(program, path, shape, conn, t, cold, warm,
                                          "--time-segmentation")
                c, swing = spread(colds)
                _, mask_w, _ = label_times(program, path, shape, conn, t, 1, warm)
                if k != skimage_count:
                    failed = True
                    print("component counts differ: velk %d, skimage %d" % (k, skimage_count))
                to = floors[t][1]
                print("%-24s %4d %3s | %8.4f %7.2f %8.4f | %8.4f %6.2f | %8.4f %8.4f | %7.3f %7.2f" %
                      (name, conn, t if t > 0 else "all", c, swing, w, mask_w, w / mask_w,
                       median(times), to, w / median(times), w / to), flush=True)
        os.remove(path)
    return failed


def threads_table(program, itk, folder, volumes, thread_counts, cold, warm):
    print()
    print("Threads: cold = median of %d fresh processes, warm = median of %d reused calls" %
          (cold, warm))
    print("%-21s %4s %3s | %8s %8s %6s | %8s %8s | %8s %8s | %6s %6s | %6s %6s" % (
        "volume", "conn", "thr", "cold s", "warm s", "speedup", "ITK cold", "ITK warm",
        "floor fr", "floor to", "c/ITK", "w/ITK", "c/flr", "w/flr"))
    failed = False
    for key in volumes:
        name, make = VOLUMES[key]
        volume = make()
        path = os.path.join(folder, key + ".raw")
        volume.tofile(path)
        shape = volume.shape
        del volume
        floors = {t: floor_times(program, shape, t, cold, warm) for t in thread_counts}
        for conn in (6, 18, 26):
            one_warm = None
            for t in thread_counts:
                c, w, k = label_times(program, path, shape, conn, t, cold, warm)
                c = median(c)
                if t == thread_counts[0]:
                    one_warm = w
                ic = iw = float("nan")
                if itk and conn != 18:
                    ic, iw, ik = label_times(itk, path, shape, conn, t, cold, warm)
                    ic = median(ic)
                    if ik != k:
                        failed = True
                        print("component counts differ: velk %d, ITK %d" % (k, ik))
                fr, to = floors[t]
                print("%-21s %4d %3s | %8.4f %8.4f %6.2fx | %8.4f %8.4f | %8.4f %8.4f | "
                      "%6.2f %6.2f | %6.2f %6.2f" % (
                          name, conn, t if t > 0 else "all", c, w, one_warm / w, ic, iw, fr, to,
                          c / ic, w / iw, c / fr, w / to), flush=True)
        os.remove(path)
    return failed


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bench", default=os.path.join(here, "..", "build", "bench", "bench"),
                        help="folder of labeling_bench and itk_label_bench")
    parser.add_argument("--cold", type=int, default=5, help="fresh processes per figure")
    parser.add_argument("--warm", type=int, default=5, help="reused calls per figure")
    parser.add_argument("--threads", default="1,2,4,8,0", help="thread counts, 0: all")
    parser.add_argument("--volumes", default="shapes512,random512,shapes453M")
    parser.add_argument("--no-scipy", action="store_true")
    parser.add_argument("--no-itk", action="store_true", help="leave ITK out")
    parser.add_argument("--no-multilabel", action="store_true")
    args = parser.parse_args()
    program = os.path.join(args.bench, "labeling_bench")
    itk = os.path.join(args.bench, "itk_label_bench")
    if args.no_itk:
        itk = None
    elif not os.path.exists(itk):
        print("no %s: ITK left out (bench/setup installs it, then rebuild the bench preset)" % itk)
        itk = None
    print("processors: %d; load average %.1f %.1f %.1f" % ((len(os.sched_getaffinity(0)),) +
                                                           os.getloadavg()))
    failed = False
    with tempfile.TemporaryDirectory() as folder:
        if not args.no_scipy:
            failed |= scipy_table(program, folder, args.warm)
        if not args.no_multilabel:
            failed |= multilabel_table(program, folder, args.cold, args.warm)
        failed |= threads_table(program, itk, folder, args.volumes.split(","),
                                [int(t) for t in args.threads.split(",")], args.cold, args.warm)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()

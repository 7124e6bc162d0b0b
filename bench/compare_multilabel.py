#!/usr/bin/python3
"""Times velk.label(multilabel=True) of two builds of velk against each other, interleaved
in one run, on scan-like segmentations, and checks that both give the same labels.

Volumes:

- ct3: the head phantom of compare_isosurface.py (108 x 256 x 256 int16 HU) cut into three
  bands: 1 for -200..149 HU (soft tissue), 2 for 150..699, 3 for 700 and up (bone).
- cells: a 512^3 Voronoi diagram of 3000 random seeds, each cell a random uint32 value
  (a connectomics-like volume of touching cells).
- random4: 256^3, density 0.3, values 1..4 at random; beside it its binary form (the
  same foreground as a mask, velk.label without multilabel).

Each cell of the table is one fresh process per build and round: "cold" is its first
call (a fresh label buffer), "warm" the median of WARM further calls. Rounds alternate
which build goes first; the table shows medians over the rounds and after/before.
With --check, every volume is also labelled as 8-, 16- and 32-bit values at 6, 18 and 26
connectivity on 1 and 15 threads by both builds, and the label checksums compared.

    bench/compare_multilabel.py --before DIR --after DIR [--rounds 5] [--warm 5]
                                [--threads 1] [--conn 6,18,26] [--volumes ct3,cells,random4]
                                [--check]

DIR: a folder holding the velk Python package (build/bench/python).
"""
import argparse
import hashlib
import os
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
CACHE = os.path.join(os.environ.get("TMPDIR", "/tmp"), "velk-multilabel-volumes")

WORKER = r"""
import hashlib, sys, time
import numpy as np
import velk
path, conn, threads, warm, binary = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), \
    int(sys.argv[4]), sys.argv[5] == "1"
volume = np.load(path)
if binary:
    volume = (volume != 0).view(np.uint8)
times = []
for _ in range(1 + warm):
    start = time.perf_counter()
    labels, n = velk.label(volume, conn, threads, multilabel=not binary, dtype="uint32")
    times.append(time.perf_counter() - start)
    digest = hashlib.blake2b(labels.data, digest_size=8).hexdigest()
    del labels
rest = sorted(times[1:])
print(times[0], rest[len(rest) // 2] if rest else 0.0, n, digest)
"""


def ct3():
    sys.path.insert(0, HERE)
    from compare_isosurface import ct_phantom

    hu = ct_phantom()
    v = np.zeros(hu.shape, np.uint8)
    v[(hu >= -200) & (hu < 150)] = 1
    v[(hu >= 150) & (hu < 700)] = 2
    v[hu >= 700] = 3
    return v


def cells(dim=512, seeds=3000):
    from scipy.spatial import cKDTree

    rng = np.random.default_rng(11)
    tree = cKDTree(rng.uniform(0, dim, (seeds, 3)))
    values = rng.permutation(np.unique(rng.integers(1, 2**32 - 1, 2 * seeds)))[:seeds]
    v = np.empty((dim, dim, dim), np.uint32)
    y, x = np.mgrid[:dim, :dim].astype(np.float32)
    for z in range(dim):
        points = np.stack([np.full(x.size, z, np.float32), y.ravel(), x.ravel()], axis=1)
        v[z] = values[tree.query(points, workers=8)[1]].reshape(dim, dim)
    return v


def random4(dim=256):
    rng = np.random.default_rng(42)
    fg = rng.random((dim, dim, dim), dtype=np.float32) < 0.3
    return np.where(fg, np.random.default_rng(7).integers(1, 5, fg.shape), 0).astype(np.uint8)


MAKERS = {"ct3": ct3, "cells": cells, "random4": random4}


def volume_path(name, bits=None):
    """The .npy of volume `name`, made on first use; with `bits`, as values that wide
    (values above the width are folded onto 1..2^bits - 1)."""
    os.makedirs(CACHE, exist_ok=True)
    path = os.path.join(CACHE, name + ".npy")
    if not os.path.exists(path):
        np.save(path, MAKERS[name]())
    if bits is None:
        return path
    wide = os.path.join(CACHE, "%s-%d.npy" % (name, bits))
    if not os.path.exists(wide):
        v = np.load(path).astype(np.uint64)
        top = 2**bits - 1
        folded = np.where(v == 0, 0, (v - 1) % top + 1)
        np.save(wide, folded.astype({8: np.uint8, 16: np.uint16, 32: np.uint32}[bits]))
    return wide


def label(build, path, conn, threads, warm, binary=False):
    env = dict(os.environ, PYTHONPATH=build)
    out = subprocess.run(["/usr/bin/python3", "-c", WORKER, path, str(conn), str(threads),
                          str(warm), "1" if binary else "0"], env=env, check=True,
                         capture_output=True, text=True).stdout.split()
    return float(out[0]), float(out[1]), int(out[2]), out[3]


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def timing_table(args, builds):
    print("velk.label(multilabel=True), one process per build and round, %d rounds; load %s"
          % (args.rounds, open("/proc/loadavg").read().split()[0]))
    print("%-8s %4s %3s | %9s %9s %6s | %9s %9s %6s | %8s" % (
        "volume", "conn", "thr", "cold bef", "cold aft", "a/b", "warm bef", "warm aft", "a/b",
        "comps"))
    for name in args.volumes:
        path = volume_path(name)
        forms = [False, True] if name == "random4" else [False]
        for conn in args.conn:
            for threads in args.threads:
                for binary in forms:
                    results = {b: [] for b in builds}
                    for r in range(args.rounds):
                        for b in (builds if r % 2 == 0 else builds[::-1]):
                            results[b].append(label(b, path, conn, threads, args.warm, binary))
                    before, after = (results[b] for b in builds)
                    if {x[3] for x in before} != {x[3] for x in after}:
                        print("labels differ: %s %d %d" % (name, conn, threads))
                    cb, ca = median([x[0] for x in before]), median([x[0] for x in after])
                    wb, wa = median([x[1] for x in before]), median([x[1] for x in after])
                    print("%-8s %4d %3d | %9.4f %9.4f %6.3f | %9.4f %9.4f %6.3f | %8d%s" % (
                        name + ("/bin" if binary else ""), conn, threads, cb, ca, ca / cb, wb,
                        wa, wa / wb, after[0][2], " mask" if binary else ""), flush=True)


def check(args, builds):
    failed = False
    for name in args.volumes:
        for bits in (8, 16, 32):
            path = volume_path(name, bits)
            for conn in (6, 18, 26):
                for threads in (1, 15):
                    sums = [label(b, path, conn, threads, 0)[2:] for b in builds]
                    same = sums[0] == sums[1]
                    failed |= not same
                    print("%-8s %2d-bit %2d %2d: %s %s" % (name, bits, conn, threads,
                                                           "%d %s" % sums[1],
                                                           "same" if same else
                                                           "DIFFERENT from %d %s" % sums[0]),
                          flush=True)
    return failed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--before", required=True)
    parser.add_argument("--after", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--warm", type=int, default=5)
    parser.add_argument("--threads", type=lambda s: [int(t) for t in s.split(",")], default=[1])
    parser.add_argument("--conn", type=lambda s: [int(c) for c in s.split(",")],
                        default=[6, 18, 26])
    parser.add_argument("--volumes", type=lambda s: s.split(","), default=list(MAKERS))
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    builds = [os.path.abspath(args.before), os.path.abspath(args.after)]
    if args.check:
        return 1 if check(args, builds) else 0
    timing_table(args, builds)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Times labelComponents of two builds of labeling_bench on the same volumes, interleaved,
beside the memory floor, and checks that both write the same labels.

For each volume, connectivity and thread count, ROUNDS rounds each run one fresh process
of the "before" and one of the "after" program in turn: the first call of a process is
the cold figure, the median of WARM further calls the warm one. Printed: the medians
over the rounds, after/before, and warm after against the floor (one thread per slab
reading the 1-byte mask and writing 4 bytes per voxel, into a touched buffer). The
component counts of the two must agree; with --checksums the labels of both are compared
by their MD5 through each build's Python module (BUILD/../python).

    bench/label_before_after.py --before DIR --after DIR [--rounds 3] [--warm 5]
        [--threads 1,4,15] [--connectivity 6,18,26] [--volumes random512d3,random512d5,shapes512]
        [--checksums]
"""
import argparse
import hashlib
import os
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare_label import median, random_volume, run, shapes_volume  # noqa: E402

VOLUMES = {
    "random512d3": lambda: random_volume(512, 0.3),
    "random512d5": lambda: random_volume(512, 0.5),
    "shapes512": lambda: shapes_volume(512),
    "random256d3": lambda: random_volume(256, 0.3),
}


def checksum(build, volume, conn, threads):
    """MD5 of the labels and the count that the Python module of `build` gives."""
    code = ("import sys, hashlib, numpy as np, velk; v = np.load(sys.argv[1]); "
            "l, n = velk.label(v, int(sys.argv[2]), threads=int(sys.argv[3])); "
            "print(n, hashlib.md5(l.tobytes()).hexdigest())")
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "..", "python"))
    return subprocess.run(["/usr/bin/python3", "-c", code, volume, str(conn), str(threads)],
                          check=True, capture_output=True, text=True, env=env).stdout.strip()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", required=True, help="bench folder of the first build")
    parser.add_argument("--after", required=True, help="bench folder of the second build")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--warm", type=int, default=5)
    parser.add_argument("--threads", default="1,4,15")
    parser.add_argument("--connectivity", default="6,18,26")
    parser.add_argument("--volumes", default="random512d3,random512d5,shapes512")
    parser.add_argument("--checksums", action="store_true")
    args = parser.parse_args()
    programs = [os.path.join(b, "labeling_bench") for b in (args.before, args.after)]
    threads = [int(t) for t in args.threads.split(",")]
    print("%-12s %4s %3s | %9s %9s %6s | %9s %9s %6s | %8s %7s | %s" % (
        "volume", "conn", "thr", "cold bef", "cold aft", "a/b", "warm bef", "warm aft", "a/b",
        "floor", "aft/flr", "components"))
    failed = False
    with tempfile.TemporaryDirectory() as folder:
        for name in args.volumes.split(","):
            volume = VOLUMES[name]()
            path = os.path.join(folder, name + ".raw")
            volume.tofile(path)
            npy = os.path.join(folder, name + ".npy")
            np.save(npy, volume)
            dim_z, dim_y, dim_x = volume.shape
            for conn in [int(c) for c in args.connectivity.split(",")]:
                for t in threads:
                    cold = [[], []]
                    warm = [[], []]
                    counts = set()
                    for _ in range(args.rounds):
                        for i, program in enumerate(programs):
                            first, middle, components = run(
                                [program, "--time", path, dim_x, dim_y, dim_z, conn, t,
                                 args.warm + 1])
                            cold[i].append(first)
                            warm[i].append(middle)
                            counts.add(int(components))
                    floor = median([run([programs[1], "--floor", dim_x, dim_y, dim_z, t,
                                         args.warm])[1] for _ in range(args.rounds)])
                    agree = len(counts) == 1
                    if args.checksums:
                        sums = {checksum(b, npy, conn, t) for b in (args.before, args.after)}
                        agree = agree and len(sums) == 1
                    failed |= not agree
                    cb, ca, wb, wa = (median(v) for v in (cold[0], cold[1], warm[0], warm[1]))
                    print("%-12s %4d %3d | %9.4f %9.4f %6.3f | %9.4f %9.4f %6.3f | %8.4f %7.2f | %s"
                          % (name, conn, t, cb, ca, ca / cb, wb, wa, wa / wb, floor, wa / floor,
                             " ".join(str(c) for c in sorted(counts)) +
                             ("" if agree else " DIFFER")))
                    sys.stdout.flush()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

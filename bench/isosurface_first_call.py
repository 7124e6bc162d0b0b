#!/usr/bin/python3
"""Times velk.isosurface call by call in one process, on one thread: the first call, which
takes fresh memory from the kernel, against the calls after it, which reuse what the one
before freed. With --no-thp the process turns transparent huge pages off for itself first
(prctl PR_SET_THP_DISABLE), to show what the huge-page advice costs or saves on first touch.

The volumes are bench/isosurface_rounds.py's cached .npy files (run it once first).

    bench/isosurface_first_call.py [--module DIR] [--calls 4] [--no-thp]
                                   [--cache /tmp/velk_isosurface_volumes]
"""
import argparse
import ctypes
import os
import sys
import time

import numpy as np

LEVELS = {"blobs": 0.1, "ct": 226.0, "mask": 0.5}


def main():
    parser = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--module", default=os.path.join(here, "..", "build", "bench", "python"))
    parser.add_argument("--calls", type=int, default=4)
    parser.add_argument("--no-thp", action="store_true")
    parser.add_argument("--cache", default="/tmp/velk_isosurface_volumes")
    args = parser.parse_args()
    if args.no_thp:
        ctypes.CDLL(None).prctl(41, 1, 0, 0, 0)  # PR_SET_THP_DISABLE
    sys.path.insert(0, args.module)
    import velk

    volumes = {case: np.load(os.path.join(args.cache, case + ".npy")) for case in LEVELS}
    times = {case: [] for case in LEVELS}
    for _ in range(args.calls):
        for case, volume in volumes.items():
            start = time.thread_time()
            mesh = velk.isosurface(volume, LEVELS[case], threads=1)
            times[case].append(time.thread_time() - start)
            del mesh
    print(f"{args.module}, huge pages {'off' if args.no_thp else 'as the system has them'}; "
          "processor time of each call, ms")
    for case, t in times.items():
        print(f"  {case:6s}", " ".join(f"{x * 1000:7.1f}" for x in t))


if __name__ == "__main__":
    main()

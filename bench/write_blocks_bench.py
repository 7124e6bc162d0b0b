#!/usr/bin/env python3
"""velk.write of a .nii.gz on the main thread, where it asks for Ctrl-C between blocks
of 512 MiB, against the same call on a worker thread, which writes one block: the cost
of the blocks. A 1280 x 512 x 512 uint16 volume (640 MiB), the median of REPEATS runs.

    PYTHONPATH=build/bench/python /usr/bin/python3 bench/write_blocks_bench.py [--repeats R]
"""
import argparse
import os
import statistics
import tempfile
import threading
import time

import numpy as np

import velk


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=3)
    repeats = parser.parse_args().repeats
    volume = np.random.default_rng(1).integers(0, 4096, (1280, 512, 512)).astype(np.uint16)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "v.nii.gz")

        def once():
            start = time.perf_counter()
            velk.write(path, volume)
            return time.perf_counter() - start

        def on_a_worker():
            took = []
            worker = threading.Thread(target=lambda: took.append(once()))
            worker.start()
            worker.join()
            return took[0]

        blocks, whole = [], []
        for _ in range(repeats):
            blocks.append(once())
            whole.append(on_a_worker())
    b, w = statistics.median(blocks), statistics.median(whole)
    print(f"main thread, blocks of 512 MiB: {b:.3f} s; worker thread, one block: {w:.3f} s; "
          f"ratio {b / w:.3f}")


if __name__ == "__main__":
    main()

"""The volume and the floor shared by the TIFF and Zarr benchmarks of bench/."""
import argparse
import os

import numpy as np

from timing import median_time


def arguments(doc):
    """--size N (default 512) and --repeats R (default 3) from the command line."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--size", type=int, default=512)
    parser.add_argument("--repeats", type=int, default=3)
    return parser.parse_args()


def smooth_volume(n):
    """An n^3 uint16 volume of smooth ramps with noise, so that compression has
    something to find; printed with the machine's load."""
    rng = np.random.default_rng(7)
    z, y, x = np.ogrid[:n, :n, :n]
    volume = ((x + y + z) * 20 % 4000 + rng.integers(0, 64, (n, n, n))).astype(np.uint16)
    print(f"{n}^3 uint16 ({volume.nbytes / 1e6:.0f} MB), {os.cpu_count()} processors, "
          f"load average {os.getloadavg()[0]:.1f}")
    return volume


def floor(volume, folder, repeats):
    """The median time of np.fromfile of the volume's bytes (printed)."""
    path = os.path.join(folder, "floor.raw")
    volume.tofile(path)
    seconds = median_time(lambda: np.fromfile(path, dtype=volume.dtype), repeats)
    print(f"{'floor: np.fromfile':34s} {seconds:7.3f} s (median of {repeats})")
    return seconds

#!/usr/bin/python3
"""Writes a 16-bit CT phantom with numpy, reads it back with velk, labels the voxels at or
above a threshold and prints the ten largest components.

    PYTHONPATH=build/default/python examples/velk_demo.py [FILE] [--threshold T]
"""
import argparse

import numpy as np

import velk


def phantom(dim_z=64, dim_y=80, dim_x=96):
    """Spheres, a hollow shell and a small cube on a dark, textured background: (z, y, x)."""
    z, y, x = np.ogrid[:dim_z, :dim_y, :dim_x]
    volume = (100 + (x * 7 + y * 13 + z * 3) % 50).astype(np.uint16)

    def ball(cx, cy, cz, r):
        return (x - cx) ** 2 + (y - cy) ** 2 + (z - cz) ** 2 <= r * r

    volume[ball(24, 24, 20, 12)] = 1200
    volume[ball(70, 22, 40, 9)] = 1500
    volume[ball(30, 58, 44, 7)] = 900
    volume[ball(66, 56, 26, 15) & ~ball(66, 56, 26, 11)] = 1100
    volume[4:10, 70:76, 80:88] = 2000
    return volume


def head_phantom(dim_z=48, dim_y=72, dim_x=64, seed=0):
    """A CT-like head of int16 Hounsfield units, (z, y, x): air (-1000) around soft tissue
    (40) inside a closed skull of bone (about 1200) with brain (30) within it, a small
    bright calcification inside the brain, a bar of the scanner's table under the head, and
    speckles of noise as bright as bone (dust for velk.dust to drop)."""
    rng = np.random.default_rng(seed)
    z, y, x = np.ogrid[:dim_z, :dim_y, :dim_x]
    cz, cy, cx = dim_z / 2, dim_y / 2 - 2, dim_x / 2

    def ellipsoid(a, b, c):
        return ((x - cx) / a) ** 2 + ((y - cy) / b) ** 2 + ((z - cz) / c) ** 2 <= 1

    volume = np.full((dim_z, dim_y, dim_x), -1000, dtype=np.int16)
    volume[ellipsoid(0.42 * dim_x, 0.42 * dim_y, 0.45 * dim_z)] = 40
    volume[ellipsoid(0.37 * dim_x, 0.37 * dim_y, 0.40 * dim_z)] = 1200
    volume[ellipsoid(0.33 * dim_x, 0.33 * dim_y, 0.36 * dim_z)] = 30
    volume[(x - cx - 6) ** 2 + (y - cy + 4) ** 2 + (z - cz) ** 2 <= 4] = 900
    volume[:, dim_y - 4:dim_y - 2, 4:dim_x - 4] = 700
    volume += rng.normal(0, 20, volume.shape).astype(np.int16)
    specks = rng.integers(0, volume.size, 40)
    volume.flat[specks] = 1000
    return volume


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("file", nargs="?", default="phantom.ct")
    parser.add_argument("--threshold", type=int, default=800)
    args = parser.parse_args()

    velk.write_ct(args.file, phantom(), voxel_size=(0.5, 0.5, 1.0))
    voxels, voxel_size = velk.read_ct(args.file)
    print("%s: %s voxels (z, y, x) of %s, voxel size %s" % (
        args.file, voxels.shape, voxels.dtype, voxel_size))

    labels, n = velk.label(voxels >= args.threshold, connectivity=26)
    print("%d components at or above %d" % (n, args.threshold))
    sizes = np.bincount(labels.ravel())[1:]
    for label in np.argsort(-sizes, kind="stable")[:10] + 1:  # largest first, ties by label
        z, y, x = np.argwhere(labels == label)[0]
        print("  component %d: %d voxels, first voxel (x, y, z) = (%d, %d, %d)" % (
            label, sizes[label - 1], x, y, z))


if __name__ == "__main__":
    main()

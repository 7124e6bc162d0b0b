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

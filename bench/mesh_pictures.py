#!/usr/bin/python3
"""Draws the skull of bench/compare_isosurface.py's CT-like head phantom raw, smoothed
(20 passes of Taubin's filter) and smoothed then decimated to 10 % of its triangles, as
PNG pictures by velk-surface --picture, for docs/meshes.md.

    bench/mesh_pictures.py [--surface build/default/examples/velk-surface] [--out docs/images]

One quarter of the head (x from 128, y below 128) is drawn, so that the 1.5 mm terraces
of the raw surface show.
"""
import argparse
import os
import subprocess
import sys
import tempfile

import velk
from compare_isosurface import ct_phantom


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--surface",
                        default=os.path.join(here, "..", "build", "default", "examples",
                                             "velk-surface"))
    parser.add_argument("--out", default=os.path.join(here, "..", "docs", "images"))
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    quarter = ct_phantom()[:, :128, 128:]
    with tempfile.TemporaryDirectory() as work:
        volume = os.path.join(work, "quarter.nii")
        velk.write(volume, quarter, voxel_size=(0.9, 0.9, 1.5))
        for name, extra in (("skull_raw", []), ("skull_smoothed", ["--smooth", "20"]),
                            ("skull_decimated", ["--smooth", "20", "--decimate", "0.1"])):
            picture = os.path.join(args.out, name + ".png")
            subprocess.run([args.surface, volume, "-o", os.path.join(work, name + ".ply"),
                            "--level", "226", "--closed", "--picture", picture] + extra,
                           check=True)
            try:  # velk-surface writes its PNG uncompressed
                from PIL import Image

                Image.open(picture).save(picture, optimize=True)
            except ImportError:
                pass
            print(picture)
    return 0


if __name__ == "__main__":
    sys.exit(main())

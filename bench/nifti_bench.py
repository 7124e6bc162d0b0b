#!/usr/bin/env python3
"""velk.read and velk.write of NIfTI (.nii, .nii.gz) against nibabel (handed the C-order
(z, y, x) array numpy users have, and the Fortran-order view nibabel prefers) and
numpy's fromfile/tofile of the same bytes; velk.label_file from .nii against the same
from CT. A 512^3 int16 volume (256 MiB), page cache warm, the median of REPEATS runs.

    PYTHONPATH=build/bench/python /usr/bin/python3 bench/nifti_bench.py [--size N] [--repeats R]
"""
import argparse
import os
import tempfile

import nibabel as nib
import numpy as np

import velk
from timing import median_time


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=512)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    n, r = args.size, args.repeats
    rng = np.random.default_rng(7)
    # CT-like: a cylinder of soft tissue in air with noise, and bright blocks (bone) to
    # label.
    z, y, x = np.ogrid[:n, :n, :n]
    body = ((x - n / 2) ** 2 + (y - n / 2) ** 2 < (0.4 * n) ** 2).astype(np.int16) * 1040 - 1000
    volume = (body + rng.integers(-40, 40, (n, n, n), dtype=np.int16)).astype(np.int16)
    volume[((x // 24 + y // 24 + z // 24) % 3 == 0) & (body > 0)] = 700
    del body
    mb = volume.nbytes / 1e6
    print(f"{n}^3 int16 ({mb:.0f} MB), median of {r}, {os.cpu_count()} processors, "
          f"load average {os.getloadavg()[0]:.1f}")

    with tempfile.TemporaryDirectory(dir=os.environ.get("VELK_BENCH_DIR")) as folder:
        f = lambda name: os.path.join(folder, name)
        rows = []

        def row(what, seconds, baseline=None, name=None):
            rows.append((what, seconds, baseline, os.path.getsize(f(name)) / 1e6 if name else None))

        numpy_write = median_time(lambda: volume.tofile(f("numpy.raw")), r)
        numpy_read = median_time(lambda: np.fromfile(f("numpy.raw"), np.int16), r)
        row("numpy tofile", numpy_write)
        row("numpy fromfile", numpy_read)

        xyz = volume.transpose(2, 1, 0)  # nibabel's (x, y, z): a Fortran-order view
        c_xyz = np.ascontiguousarray(xyz)  # the same axes in C order
        affine = np.diag([0.7, 0.7, 1.25, 1.0])
        for suffix in (".nii", ".nii.gz"):
            velk_w = median_time(lambda: velk.write(f("velk" + suffix), volume, (0.7, 0.7, 1.25)), r)
            velk_r = median_time(lambda: velk.read(f("velk" + suffix)), r)
            nib_c = median_time(lambda: nib.save(nib.Nifti1Image(c_xyz, affine), f("nib" + suffix)),
                                1 if suffix == ".nii" else r)
            nib_f = median_time(lambda: nib.save(nib.Nifti1Image(xyz, affine), f("nib" + suffix)), r)
            nib_r = median_time(lambda: np.asarray(nib.load(f("nib" + suffix), mmap=False).dataobj), r)
            velk_nib = median_time(lambda: velk.read(f("nib" + suffix)), r)
            nib_velk = median_time(lambda: np.asarray(nib.load(f("velk" + suffix), mmap=False).dataobj), r)
            row(f"velk.write {suffix}", velk_w, numpy_write, "velk" + suffix)
            row(f"nibabel save {suffix} C-order", nib_c, numpy_write)
            row(f"nibabel save {suffix} F-order", nib_f, numpy_write, "nib" + suffix)
            row(f"velk.read {suffix} (velk's)", velk_r, numpy_read)
            row(f"velk.read {suffix} (nibabel's)", velk_nib, numpy_read)
            row(f"nibabel load {suffix} (nibabel's)", nib_r, numpy_read)
            row(f"nibabel load {suffix} (velk's)", nib_velk, numpy_read)
            print(f"{suffix}: velk write {nib_c / velk_w:.1f} x nibabel C-order, "
                  f"{nib_f / velk_w:.1f} x F-order; read {nib_r / velk_nib:.2f} x nibabel on "
                  f"nibabel's file, {nib_velk / velk_r:.2f} x on velk's")

        # labelFile, streamed slice by slice, from .nii and from CT (uint16: CT holds no
        # signed voxels; the same bytes shifted).
        unsigned = (volume.astype(np.int32) + 1000).astype(np.uint16)
        velk.write(f("scan.nii"), unsigned)
        velk.write_ct(f("scan.ct"), unsigned)
        from_ct = median_time(lambda: velk.label_file(f("scan.ct"), f("l.ct"), 1700), r)
        from_nii = median_time(lambda: velk.label_file(f("scan.nii"), f("l.nii"), 1700), r)
        row("label_file from CT", from_ct)
        row("label_file from .nii", from_nii, from_ct)

    print(f"{'':<36}{'s':>8}{'x base':>8}{'MB/s':>8}{'file MB':>9}")
    for what, seconds, baseline, size in rows:
        ratio = f"{seconds / baseline:8.2f}" if baseline else " " * 8
        size_text = f"{size:9.0f}" if size else ""
        print(f"{what:<36}{seconds:8.3f}{ratio}{mb / seconds:8.0f}{size_text}")
    print("x base: against numpy tofile (writes), fromfile (reads), label_file from CT")


if __name__ == "__main__":
    main()

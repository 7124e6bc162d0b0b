#!/usr/bin/env python3
"""velk.read of a DICOM series (all threads and one) against pydicom (dcmread and
pixel_array * slope + intercept, slice by slice) and the floor: the same voxel bytes as
one raw file read with numpy. A synthetic CT series of SLICES x 512 x 512 int16
(12 bits stored, intercept -1024), uncompressed and RLE; page cache warm, the median of
REPEATS runs. RLE slices are encoded once by pydicom and reused along the series.

    PYTHONPATH=build/bench/python /usr/bin/python3 bench/dicom_bench.py [--slices N] [--repeats R]
"""
import argparse
import copy
import os
import subprocess
import sys
import tempfile

import numpy as np
import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, RLELossless, generate_uid

import velk
from timing import median_time

SIZE = 512
DISTINCT = 8  # slices encoded; the series cycles through them


def slice_pixels(k):
    y, x = np.mgrid[:SIZE, :SIZE]
    body = ((x - SIZE / 2) ** 2 + (y - SIZE / 2) ** 2 < (0.4 * SIZE) ** 2) * 1040
    noise = np.random.default_rng(k).integers(0, 40, (SIZE, SIZE))
    return (body + noise + 24).astype(np.uint16)


def template(pixels, uid, syntax):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.2"
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = Dataset()
    ds.file_meta = meta
    ds.is_little_endian, ds.is_implicit_VR = True, False
    ds.SOPClassUID = meta.MediaStorageSOPClassUID
    ds.Modality, ds.SeriesInstanceUID = "CT", uid
    ds.ImageOrientationPatient = [1.0, 0, 0, 0, 1.0, 0]
    ds.PixelSpacing = [0.7, 0.7]
    ds.RescaleSlope, ds.RescaleIntercept = 1, -1024
    ds.Rows = ds.Columns = SIZE
    ds.SamplesPerPixel, ds.PhotometricInterpretation = 1, "MONOCHROME2"
    ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 12, 11, 0
    ds.PixelData = pixels.tobytes()
    if syntax == RLELossless:
        ds.compress(RLELossless, pixels)
    return ds


def write_series(folder, slices, syntax):
    os.makedirs(folder)
    uid = generate_uid()
    bases = [template(slice_pixels(k), uid, syntax) for k in range(DISTINCT)]
    for k in range(slices):
        ds = copy.deepcopy(bases[k % DISTINCT])
        ds.SOPInstanceUID = ds.file_meta.MediaStorageSOPInstanceUID = generate_uid()
        ds.ImagePositionPatient = [0.0, 0.0, 1.25 * k]
        ds.InstanceNumber = k + 1
        ds.save_as(os.path.join(folder, f"{k:04d}.dcm"), write_like_original=False)


def read_pydicom(folder):
    files = sorted(os.listdir(folder))
    out = None
    for i, name in enumerate(files):
        ds = pydicom.dcmread(os.path.join(folder, name))
        values = ds.pixel_array * int(ds.RescaleSlope) + int(ds.RescaleIntercept)
        if out is None:
            out = np.empty((len(files),) + values.shape, np.int16)
        out[i] = values
    return out


def peak_memory(folder):
    """The peak resident bytes of a fresh interpreter that reads the series with
    velk.read, less those of one that only imports velk."""
    # VmHWM, not ru_maxrss, which a child inherits from its parent's peak.
    code = ("import sys, velk\n"
            "v = velk.read(sys.argv[1]) if len(sys.argv) > 1 else None\n"
            "print([int(l.split()[1]) * 1024 for l in open('/proc/self/status')\n"
            "       if l.startswith('VmHWM')][0])")
    run = [sys.executable, "-c", code]
    base = int(subprocess.run(run, capture_output=True, text=True, check=True).stdout)
    peak = int(subprocess.run(run + [folder], capture_output=True, text=True,
                              check=True).stdout)
    return max(peak - base, 0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--slices", type=int, default=200)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        expected = None
        raw = os.path.join(tmp, "floor.raw")
        for name, syntax in [("uncompressed", ExplicitVRLittleEndian), ("RLE", RLELossless)]:
            folder = os.path.join(tmp, name)
            write_series(folder, args.slices, syntax)
            volume = velk.read(folder).voxels
            if expected is None:
                expected = volume
                volume.tofile(raw)
            assert np.array_equal(volume, expected)
            assert np.array_equal(read_pydicom(folder)[:4], expected[:4])
            mb = expected.nbytes / 1e6
            times = {
                "velk, all threads": median_time(lambda: velk.read(folder), args.repeats),
                "velk, 1 thread": median_time(
                    lambda: velk._velk.read_dicom(folder, threads=1), args.repeats),
                "pydicom": median_time(lambda: read_pydicom(folder), max(1, args.repeats // 2)),
            }
            floor = median_time(lambda: np.fromfile(raw, np.int16), args.repeats)
            print(f"{name}: {args.slices} x {SIZE} x {SIZE} int16, {mb:.0f} MB; "
                  f"raw-file floor {floor:.3f} s ({mb / floor:.0f} MB/s)")
            print(f"  peak memory of velk.read: {peak_memory(folder) / expected.nbytes:.2f} x "
                  "the output")
            for reader, seconds in times.items():
                print(f"  {reader:18s} {seconds:.3f} s  {mb / seconds:7.0f} MB/s  "
                      f"{times['pydicom'] / seconds:5.1f} x pydicom  {floor / seconds:5.2f} x floor")


if __name__ == "__main__":
    main()

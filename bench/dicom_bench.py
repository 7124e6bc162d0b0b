#!/usr/bin/env python3
"""velk.read of a DICOM series in every transfer syntax against its peers: pydicom
(dcmread and pixel_array * slope + intercept, slice by slice; its GDCM handler decodes
what it cannot itself), GDCM's own loop (gdcm.ImageReader, on one process and on one
per processor), DCMTK's own loop (bench/dicom_dcmtk_loop, on one thread and all) and the
floor: the same voxel bytes as one raw file read with numpy. velk.SliceReader reads the
series slice by slice in order.

A synthetic CT series of SLICES x 512 x 512 int16 (12 bits stored, intercept -1024)
written by pydicom uncompressed, then converted by gdcmconv to RLE, JPEG-LS, JPEG 2000
and JPEG lossless (all lossless, so every reader must give the same voxels). Page cache
warm; the median of REPEATS runs; the peak memory of velk.read over its output. Needs
bench/setup (python3-gdcm, libgdcm-tools) and the bench build.

    PYTHONPATH=build/bench/python /usr/bin/python3 bench/dicom_bench.py \\
        [--slices N] [--repeats R] [--tmp FOLDER] [--syntaxes uncompressed,RLE,...]
"""
import argparse
import concurrent.futures
import copy
import multiprocessing
import os
import subprocess
import sys
import tempfile

import numpy as np
import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

import velk
from timing import median_time

SIZE = 512
DISTINCT = 8  # slices made; the series cycles through them
HERE = os.path.dirname(os.path.abspath(__file__))
DCMTK_LOOP = os.path.join(HERE, "..", "build", "bench", "bench", "dicom_dcmtk_loop")
# gdcmconv's option for each compressed syntax (JPEG is lossless without --lossy).
SYNTAXES = {"uncompressed": None, "RLE": "--rle", "JPEG-LS": "--jpegls",
            "JPEG 2000": "--j2k", "JPEG lossless": "--jpeg"}
CORES = os.cpu_count() or 1


def slice_pixels(k):
    y, x = np.mgrid[:SIZE, :SIZE]
    body = ((x - SIZE / 2) ** 2 + (y - SIZE / 2) ** 2 < (0.4 * SIZE) ** 2) * 1040
    noise = np.random.default_rng(k).integers(0, 40, (SIZE, SIZE))
    return (body + noise + 24).astype(np.uint16)


def template(pixels, uid):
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
    return ds


def write_series(folder, slices):
    os.makedirs(folder)
    uid = generate_uid()
    bases = [template(slice_pixels(k), uid) for k in range(DISTINCT)]
    for k in range(slices):
        ds = copy.deepcopy(bases[k % DISTINCT])
        ds.SOPInstanceUID = ds.file_meta.MediaStorageSOPInstanceUID = generate_uid()
        ds.ImagePositionPatient = [0.0, 0.0, 1.25 * k]
        ds.InstanceNumber = k + 1
        ds.save_as(os.path.join(folder, f"{k:04d}.dcm"), write_like_original=False)


def convert_series(source, folder, option):
    """The files of `source` converted by gdcmconv `option` into `folder`."""
    os.makedirs(folder)
    names = sorted(os.listdir(source))
    with concurrent.futures.ThreadPoolExecutor(CORES) as pool:
        list(pool.map(lambda n: subprocess.run(
            ["gdcmconv", "--quiet", option, os.path.join(source, n), os.path.join(folder, n)],
            check=True), names))


def files_of(folder):
    return [os.path.join(folder, n) for n in sorted(os.listdir(folder))]


def read_pydicom(folder):
    files = files_of(folder)
    out = None
    for i, name in enumerate(files):
        ds = pydicom.dcmread(name)
        values = ds.pixel_array * int(ds.RescaleSlope) + int(ds.RescaleIntercept)
        if out is None:
            out = np.empty((len(files),) + values.shape, np.int16)
        out[i] = values
    return out


def slice_by_slice(folder):
    """The series read slice by slice in order (decoded ahead on all threads)."""
    with velk.SliceReader(folder) as reader:
        for _ in reader:
            pass


def gdcm_decode(files):
    """The stored samples of `files` through GDCM, as one array (slice, y, x)."""
    import gdcm
    gdcm.Trace.WarningOff()  # its JPEG 2000 decoder warns of every slice's bit depth
    out = np.empty((len(files), SIZE, SIZE), np.uint16)
    for i, name in enumerate(files):
        reader = gdcm.ImageReader()
        reader.SetFileName(name)
        if not reader.Read():
            raise RuntimeError(f"GDCM cannot read {name}")
        buffer = reader.GetImage().GetBuffer().encode("utf-8", "surrogateescape")
        out[i] = np.frombuffer(buffer, np.uint16).reshape(SIZE, SIZE)
    return out


def gdcm_checksum(files):
    return int(gdcm_decode(files).sum(dtype=np.int64))


def read_gdcm(folder, pool):
    """GDCM over the series' files, on one process (pool None) or shared among the
    pool's processes, in slices of consecutive files."""
    files = files_of(folder)
    if pool is None:
        return gdcm_decode(files)
    chunks = [files[k::CORES] for k in range(CORES)]
    return sum(pool.map(gdcm_checksum, chunks))


def dcmtk_seconds(folder, threads, repeats):
    """The median seconds of DCMTK's loop, or None when it has no codec or is not built."""
    if not os.path.exists(DCMTK_LOOP):
        return None
    out = subprocess.run([DCMTK_LOOP, folder, str(threads), str(repeats)], capture_output=True,
                         text=True, check=True).stdout.strip()
    return None if out == "no codec" else float(out)


def peak_memory(folder):
    """The peak resident bytes of a fresh interpreter that reads the series with
    velk.read, less those of one that only imports velk and loads its DICOM decoders."""
    # VmHWM, not ru_maxrss, which a child inherits from its parent's peak.
    code = ("import sys, velk\n"
            "v = velk.read(sys.argv[1]) if len(sys.argv) > 1 else velk._velk.dicom_supported()\n"
            "print([int(l.split()[1]) * 1024 for l in open('/proc/self/status')\n"
            "       if l.startswith('VmHWM')][0])")
    run = [sys.executable, "-c", code]
    base = int(subprocess.run(run, capture_output=True, text=True, check=True).stdout)
    peak = int(subprocess.run(run + [folder], capture_output=True, text=True,
                              check=True).stdout)
    return max(peak - base, 0)


def measure(name, folder, expected, floor, args, pool):
    volume = velk.read(folder).voxels
    assert np.array_equal(volume, expected), name
    assert np.array_equal(read_pydicom(folder)[:4], expected[:4]), name
    assert np.array_equal(gdcm_decode(files_of(folder)[:4]).astype(np.int16) - 1024,
                          expected[:4]), name
    slow = max(1, args.repeats // 2)
    times = {
        "velk, all threads": median_time(lambda: velk.read(folder), args.repeats),
        "velk, 1 thread": median_time(
            lambda: velk._velk.read_dicom(folder, threads=1), args.repeats),
        "velk.SliceReader": median_time(lambda: slice_by_slice(folder), args.repeats),
        "pydicom": median_time(lambda: read_pydicom(folder), slow),
        "GDCM, 1 process": median_time(lambda: read_gdcm(folder, None), slow),
        f"GDCM, {CORES} processes": median_time(lambda: read_gdcm(folder, pool), args.repeats),
        "DCMTK, 1 thread": dcmtk_seconds(folder, 1, slow),
        f"DCMTK, {CORES} threads": dcmtk_seconds(folder, CORES, args.repeats),
    }
    mb = expected.nbytes / 1e6
    stored = sum(os.path.getsize(f) for f in files_of(folder)) / 1e6
    print(f"{name}: {args.slices} x {SIZE} x {SIZE} int16, {mb:.0f} MB ({stored:.0f} MB "
          f"in files); peak memory of velk.read {peak_memory(folder) / expected.nbytes:.2f} x "
          "the output")
    for reader, seconds in times.items():
        if seconds is None:
            print(f"  {reader:20s} no codec")
            continue
        print(f"  {reader:20s} {seconds:7.3f} s  {mb / seconds:7.0f} MB/s  "
              f"{times['pydicom'] / seconds:6.1f} x pydicom  {floor / seconds:5.2f} x floor")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--slices", type=int, default=200)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--tmp", default=None, help="folder for the series (default: TMPDIR)")
    parser.add_argument("--syntaxes", default=",".join(SYNTAXES))
    args = parser.parse_args()
    chosen = args.syntaxes.split(",")
    with tempfile.TemporaryDirectory(dir=args.tmp) as tmp, \
            multiprocessing.get_context("fork").Pool(CORES) as pool:
        source = os.path.join(tmp, "uncompressed")
        write_series(source, args.slices)
        expected = velk.read(source).voxels
        raw = os.path.join(tmp, "floor.raw")
        expected.tofile(raw)
        floor = median_time(lambda: np.fromfile(raw, np.int16), args.repeats)
        mb = expected.nbytes / 1e6
        print(f"raw-file floor {floor:.3f} s ({mb / floor:.0f} MB/s); {CORES} processors")
        for name in chosen:
            folder = source
            if SYNTAXES[name] is not None:
                folder = os.path.join(tmp, name.replace(" ", "_"))
                convert_series(source, folder, SYNTAXES[name])
            measure(name, folder, expected, floor, args, pool)
            if folder != source:
                subprocess.run(["rm", "-r", folder], check=True)


if __name__ == "__main__":
    main()

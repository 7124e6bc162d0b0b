#!/usr/bin/env python3
"""Writes the small seed corpus of every fuzz target into OUTDIR/<target>/."""
import io
import os
import gzip
import struct
import zlib
import sys


def ct_file(dim_x, dim_y, dim_z, code, width, trailer=True):
    n = dim_x * dim_y * dim_z
    body = bytes((i * 37) % 256 for i in range(n * width))
    head = struct.pack(">HHHBB", dim_z, dim_x, dim_y, 0xFF, code)
    tail = struct.pack("<fff", 0.5, 0.5, 2.0) if trailer else b""
    return head + body + tail


TYPES = [(0xFF, 1), (0xFE, 2), (0xF3, 4), (0xF2, 4), (0xF1, 8)]


def nifti_file(dims, code, bitpix, big=False, qform=0, sform=0, offset=352.0, body=b""):
    """A NIfTI-1 single file: its header, four zero bytes and `body`."""
    e = ">" if big else "<"
    h = bytearray(348)
    struct.pack_into(e + "i", h, 0, 348)
    struct.pack_into(e + "8h", h, 40, len(dims), *(list(dims) + [1] * (7 - len(dims))))
    struct.pack_into(e + "hh", h, 70, code, bitpix)
    struct.pack_into(e + "8f", h, 76, -1.0, 0.5, 0.75, 2.0, 1, 1, 1, 1)
    struct.pack_into(e + "fff", h, 108, offset, 2.0, -3.0)
    struct.pack_into(e + "hh", h, 252, qform, sform)
    struct.pack_into(e + "6f", h, 256, 0.1, 0.2, 0.3, 5.0, 6.0, 7.0)
    struct.pack_into(e + "12f", h, 280, 0, -2, 0, 1, 0.5, 0, 0, 2, 0, 0, 3, 3)
    h[344:348] = b"n+1\0"
    return bytes(h) + bytes(4) + body


def seeds():
    out = {}
    ct = []
    for code, width in TYPES:
        ct.append(ct_file(2, 3, 4, code, width))
        ct.append(ct_file(2, 3, 4, code, width)[:30])
        ct.append(ct_file(3, 1, 2, code, width, trailer=False))
    ct.append(ct_file(0, 5, 5, 0xFF, 1))
    ct.append(struct.pack(">HHHBB", 1, 1, 1, 0xFF, 250) + struct.pack("<fff", 3, 4, 5))
    out["ct_volume"] = ct
    out["ct_slices"] = [struct.pack("<ihhB", s, 2, 3, c) + f
                        for s, c in [(0, 0), (1, 1), (2, 10), (3, 3), (0, 12)]
                        for f in ct[::3]]
    raw_body = bytes(range(256)) * 2
    out["raw"] = [struct.pack("<iiiii", x, y, z, vb, s) + raw_body[:length]
                  for x, y, z, vb, s, length in [(2, 2, 3, 2, 1, 24), (2, 3, 2, -2, 0, 25),
                                                 (4, 1, 1, -1, 3, 10), (1, 1, 9, -4, 2, 9),
                                                 (16, 16, 2, 2, 0, 512)]]
    out["array_size"] = [struct.pack("<H", b) + t for b, t in [
        (0, b"1 2 3\n4 5 6\n"), (16, b"1  2\n\n"), (4096, b" 1\t2 \r\n3"), (1, b"\n"),
        (2, b"x" * 300 + b" y\n" * 3)]]
    out["histogram"] = [struct.pack("<f", w) + struct.pack("<%df" % len(v), *v) for w, v in [
        (0.5, [1.0, 1.25, 1000.0, 0.0]), (0.1, [0.7, 0.7, 0.3]), (1.0, [-1.5, -0.5, 3e9]),
        (0.0, [1.0, 0.0]), (float("nan"), [2.0])]]
    out["labels"] = [bytes([1, 1, 0, 4, 6, 0]) + bytes([3, 0, 1, 4, 2, 1, 2, 5, 0, 0]),
                     bytes([0, 0, 1, 8, 250, 255]) + bytes(range(64)),
                     bytes([2, 0, 0, 0, 10, 0]) + bytes([1, 4, 0] * 10 + [5])]
    cube = [struct.pack("<fff", x, y, z) for x in (-1, 1) for y in (-1, 1) for z in (-1, 1)]
    out["sphere"] = [bytes([8, 4]) + struct.pack("<ffff", 0, 0, 0, 2) + b"".join(cube) +
                     bytes([0, 1, 2, 2, 1, 3, 4, 4, 7, 5, 6, 7]),
                     bytes([3, 1]) + struct.pack("<ffff", 0, 0, 0, 0) + b"\0" * 36 + bytes([0, 1, 2])]
    out["label_components"] = [bytes([dx, dy, dz]) + struct.pack("<I", cells) + bytes([t]) + body
                               for dx, dy, dz, cells, t, body in [
                                   (9, 4, 3, 0x410, 128, bytes(range(0, 256, 7))),
                                   (64, 2, 2, 0xFFFFFFFF, 60, bytes(range(256))),
                                   (130, 1, 1, 0x1000, 1, b"\x01\x01\x00" * 50),
                                   (5, 5, 5, 0x2, 100, bytes([200, 50, 150, 10, 255]))]]
    ply = (b"ply\nformat binary_little_endian 1.0\nelement vertex 3\nproperty float x\n"
           b"property float y\nproperty float z\nelement face 1\n"
           b"property list uchar uint vertex_indices\nend_header\n")
    out["ply"] = [ply + struct.pack("<9f", 0, 0, 0, 1, 0, 0, 0, 1, 0) + bytes([3]) +
                  struct.pack("<3I", 0, 1, 2),
                  ply.replace(b"vertex_indices\n", b"vertex_indices\nproperty uint label\n"
                              b"property uint other_label\n") +
                  struct.pack("<9f", 0, 0, 0, 1, 0, 0, 0, 1, 0) + bytes([3]) +
                  struct.pack("<5I", 0, 1, 2, 7, 0)]
    out["isosurface"] = [bytes([3, 3, 3, 1, 2]) + bytes((i * 7) % 4 for i in range(64)),
                         bytes([7, 7, 7, 2, 3]) + bytes((i * i) % 4 for i in range(512))]
    out["nrrd"] = [text_volume(h, d) for h, d in nrrd_seeds()]
    out["meta_image"] = [text_volume(h, d) for h, d in meta_image_seeds()]
    body = bytes(range(256)) * 4
    out["nifti"] = [bytes([flag]) + nifti_file(dims, code, bits, big, q, sf, body=body[:n])
                    for flag, dims, code, bits, big, q, sf, n in [
                        (0, (4, 3, 2), 4, 16, False, 1, 0, 48), (1, (4, 3, 2), 4, 16, True, 0, 2, 48),
                        (2, (2, 2, 2, 1), 16, 32, False, 1, 1, 32), (1, (5, 5), 2, 8, True, 0, 0, 25),
                        (0, (3, 3, 3), 64, 64, False, 2, 0, 100), (3, (9, 1, 1), 768, 32, False, 0, 0, 36)]]
    out["volume_formats"] = [bytes([0]) + t for t in tiff_seeds()] + [
        bytes([1]) + zarray(shape, chunks, dtype, compressor) + b"\0" + chunk
        for shape, chunks, dtype, compressor, chunk in [
            ((2, 3, 4), (2, 3, 4), "|u1", "null", bytes(range(24))),
            ((4, 4, 4), (2, 2, 2), "<u2", "null", bytes(range(16))),
            ((2, 2, 2), (2, 2, 2), "<f4", '{"id": "zlib", "level": 1}',
             zlib.compress(struct.pack("<8f", *range(8)))),
            ((3, 3, 3), (4, 4, 4), "<i2", '{"id": "gzip", "level": 1}',
             gzip.compress(bytes(128)))]]
    out["dicom_series"] = dicom_seeds()
    return out


# pydicom's test files, as Debian installs them: slices of every transfer syntax velk
# decodes, multi-frame files, a colour image and a truncated one.
PYDICOM_FILES = "/usr/lib/python3/dist-packages/pydicom/data/test_files"
DICOM_SEEDS = ["CT_small.dcm", "MR_small.dcm", "MR_small_implicit.dcm", "MR_small_bigendian.dcm",
               "MR_small_RLE.dcm", "image_dfl.dcm", "JPEG-lossy.dcm", "JPGExtended.dcm",
               "MR_small_jpeg_ls_lossless.dcm", "MR_small_jp2klossless.dcm", "rtdose.dcm",
               "rtdose_rle_1frame.dcm", "liver_1frame.dcm", "MR_truncated.dcm", "no_meta.dcm",
               "SC_rgb_small_odd.dcm"]


def dicom_seeds():
    """Single files (flag byte 0) and two-slice series (flag 1: the first file's length,
    the file, and a copy one slice further on, written with pydicom where installed)."""
    names = [n for n in DICOM_SEEDS if os.path.exists(os.path.join(PYDICOM_FILES, n))]
    files = []
    for name in names:
        with open(os.path.join(PYDICOM_FILES, name), "rb") as f:
            files.append(bytes([0]) + f.read())
    try:
        import pydicom
    except ImportError:
        return files
    for name in ["MR_small.dcm", "MR_small_RLE.dcm", "MR_small_bigendian.dcm"]:
        if name not in names:
            continue
        path = os.path.join(PYDICOM_FILES, name)
        with open(path, "rb") as f:
            first = f.read()
        dataset = pydicom.dcmread(path)
        position = [float(v) for v in dataset.ImagePositionPatient]
        dataset.ImagePositionPatient = position[:2] + [position[2] + 5.0]
        dataset.SOPInstanceUID = dataset.SOPInstanceUID + ".2"
        stream = io.BytesIO()
        dataset.save_as(stream)
        files.append(bytes([1]) + struct.pack("<I", len(first)) + first + stream.getvalue())
    return files


def tiff_seeds():
    """Small TIFF files of several layouts, written by tifffile where it is installed."""
    try:
        import numpy as np
        import tifffile
    except ImportError:
        return []
    files = []
    volume = (np.arange(2 * 16 * 16) % 251).reshape(2, 16, 16)
    for dtype, options in [(np.uint8, {}), (np.uint16, {"tile": (16, 16)}),
                           (np.int16, {"compression": "zlib"}), (np.float32, {"bigtiff": True}),
                           (np.uint8, {"imagej": True, "resolution": (2.0, 2.0),
                                       "metadata": {"spacing": 1.5, "unit": "um"}})]:
        stream = io.BytesIO()
        tifffile.imwrite(stream, volume.astype(dtype), **options)
        files.append(stream.getvalue())
    return files


def zarray(shape, chunks, dtype, compressor):
    """The .zarray text of a Zarr v2 array."""
    return ('{"zarr_format": 2, "shape": %s, "chunks": %s, "dtype": "%s", "compressor": %s, '
            '"fill_value": 0, "order": "C", "filters": null, "dimension_separator": "."}'
            % (list(shape), list(chunks), dtype, compressor)).encode()


def text_volume(header, data):
    """A header file and the data file data.raw beside it, as the text-volume targets read them."""
    return struct.pack("<H", len(header)) + header + data


def nrrd_seeds():
    body = bytes(range(24))
    packed = zlib.compress(body)
    gz = gzip.compress(body)
    base = (b"NRRD0004\ntype: short\ndimension: 3\nsizes: 2 3 2\nendian: big\n"
            b"space: RAS\nspace directions: (0,1.5,0) (-2,0,0) (0,0,3)\nspace origin: (1,2,3)\n")
    return [(base + b"encoding: raw\n\n" + body, b""),
            (base + b"encoding: gzip\n\n" + gz, b""),
            (base + b"encoding: raw\ndata file: data.raw\nline skip: 1\nbyte skip: 2\n", b"x\nab" + body),
            (base + b"encoding: gz\ndata file: data.raw\nbyte skip: 4\n", gzip.compress(b"skip" + body)),
            (b"NRRD0001\ntype: uchar\ndimension: 3\nsizes: 4 3 2\nencoding: raw\n"
             b"spacings: 0.5 -1 2\nkinds: domain domain domain\ndata file: data.raw\nbyte skip: -1\n",
             b"junk" + body),
            (b"NRRD0004\ntype: float\ndimension: 3\nsizes: 3 2 1\nendian: little\nencoding: raw\n\n"
             + packed[:24], b"")]


def meta_image_seeds():
    body = bytes(range(48))
    packed = zlib.compress(body)
    base = (b"ObjectType = Image\nNDims = 3\nBinaryData = True\nBinaryDataByteOrderMSB = True\n"
            b"TransformMatrix = 0 1 0 -1 0 0 0 0 1\nOffset = 1 2 3\nAnatomicalOrientation = ARI\n"
            b"ElementSpacing = 1.5 2 3\nDimSize = 2 3 2\nElementType = MET_INT\n")
    return [(base + b"ElementDataFile = LOCAL\n" + body, b""),
            (base.replace(b"NDims", b"CompressedData = True\nCompressedDataSize = %d\nNDims" % len(packed))
             + b"ElementDataFile = LOCAL\n" + packed, b""),
            (base + b"HeaderSize = 3\nElementDataFile = data.raw\n", b"abc" + body),
            (base + b"HeaderSize = -1\nElementDataFile = data.raw\n", b"abcdef" + body),
            (b"NDims = 3\nDimSize = 4 4 1\nElementType = MET_CHAR\nCompressedData = True\n"
             b"ElementDataFile = data.raw\n", gzip.compress(body[:16]))]


def main():
    outdir = sys.argv[1]
    for target, files in seeds().items():
        folder = os.path.join(outdir, target)
        os.makedirs(folder, exist_ok=True)
        for i, data in enumerate(files):
            with open(os.path.join(folder, "seed-%02d" % i), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()

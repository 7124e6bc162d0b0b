"""NRRD (.nrrd, .nhdr) and MetaImage (.mha, .mhd) files through velk.read and velk.write:
files written here by hand from the formats' documents, round trips of every dtype, and
headers that lie."""
import gzip
import zlib

import numpy as np
import pytest

import velk

DTYPES = [np.uint8, np.int8, np.uint16, np.int16, np.uint32, np.int32, np.float32, np.float64]
EXTENSIONS = [".nrrd", ".nhdr", ".mha", ".mhd"]

# 2 x 3 x 4 voxels (x, y, z) in file order, x fastest, with a negative value.
VALUES = np.arange(24, dtype=np.int16).reshape(4, 3, 2) * 100 - 700
ROOT_HALF = np.sqrt(0.5)


def nrrd_header(fields):
    return ("NRRD0004\n" + "".join(f"{key}: {value}\n" for key, value in fields)).encode()


def test_attached_big_endian_nrrd_in_ras_with_oblique_axes(tmp_path):
    path = tmp_path / "ras.nrrd"
    path.write_bytes(nrrd_header([
        ("type", "signed short"), ("dimension", 3), ("sizes", "2 3 4"), ("endian", "big"),
        ("encoding", "raw"), ("space", "right-anterior-superior"),
        ("space directions", "(0.5,0,0) (0,0.5,0.5) (0,-1,1)"), ("space origin", "(1,2,3)"),
    ]) + b"\n" + VALUES.astype(">i2").tobytes())
    volume = velk.read(path)
    assert volume.voxels.dtype == np.int16 and volume.voxels.dtype.isnative
    np.testing.assert_array_equal(volume.voxels, VALUES)
    np.testing.assert_allclose(volume.voxel_size, (0.5, ROOT_HALF, 2 * ROOT_HALF))
    np.testing.assert_allclose(volume.origin, (-1, -2, 3))  # RAS to LPS: x and y flip
    np.testing.assert_allclose(volume.direction, [[-1, 0, 0],
                                                  [0, -ROOT_HALF, ROOT_HALF],
                                                  [0, ROOT_HALF, ROOT_HALF]], atol=1e-15)


def test_detached_gzip_nrrd_with_a_byte_skip(tmp_path):
    (tmp_path / "data").mkdir()
    (tmp_path / "data" / "v.raw.gz").write_bytes(
        gzip.compress(b"skip" + VALUES.astype("<f4").tobytes()))
    (tmp_path / "v.nhdr").write_bytes(nrrd_header([
        ("type", "float"), ("dimension", 3), ("sizes", "2 3 4"), ("endian", "little"),
        ("encoding", "gz"), ("spacings", "0.25 0.5 -2"), ("data file", "data/v.raw.gz"),
        ("byte skip", 4),
    ]))
    volume = velk.read(tmp_path / "v.nhdr")
    assert volume.voxels.dtype == np.float32
    np.testing.assert_array_equal(volume.voxels, VALUES)
    np.testing.assert_array_equal(volume.voxel_size, (0.25, 0.5, 2))
    np.testing.assert_array_equal(np.diag(volume.direction), (1, 1, -1))


@pytest.mark.parametrize("compressed", [False, True])
def test_metaimage_attached_and_detached(tmp_path, compressed):
    data = VALUES.astype(">u2" if not compressed else "<u2").tobytes()
    if compressed:
        data = zlib.compress(data)
    fields = [("ObjectType", "Image"), ("NDims", 3), ("BinaryData", "True"),
              ("BinaryDataByteOrderMSB", not compressed), ("CompressedData", compressed),
              ("TransformMatrix", "0 1 0 -1 0 0 0 0 1"), ("Offset", "10 -20.5 30"),
              ("ElementSpacing", "1.5 2 3"), ("DimSize", "2 3 4"), ("ElementType", "MET_USHORT")]
    header = "".join(f"{key} = {value}\n" for key, value in fields)
    (tmp_path / "a.mha").write_bytes((header + "ElementDataFile = LOCAL\n").encode() + data)
    (tmp_path / "d.raw").write_bytes(data)
    (tmp_path / "d.mhd").write_text(header + "ElementDataFile = d.raw\n")
    for name in ("a.mha", "d.mhd"):
        volume = velk.read(tmp_path / name)
        np.testing.assert_array_equal(volume.voxels, VALUES.astype(np.uint16))
        np.testing.assert_array_equal(volume.voxel_size, (1.5, 2, 3))
        np.testing.assert_array_equal(volume.origin, (10, -20.5, 30))
        np.testing.assert_array_equal(volume.direction, [[0, -1, 0], [1, 0, 0], [0, 0, 1]])


OBLIQUE = [[0.6, 0, 0.8], [0, 1, 0], [-0.8, 0, 0.6]]


@pytest.mark.parametrize("compress", [False, True])
@pytest.mark.parametrize("extension", EXTENSIONS)
def test_every_dtype_round_trips(tmp_path, rng, extension, compress):
    for dtype in DTYPES:
        if np.dtype(dtype).kind == "f":
            array = rng.standard_normal((4, 5, 6)).astype(dtype) * 1000
        else:
            info = np.iinfo(dtype)
            array = rng.integers(info.min, info.max, (4, 5, 6), dtype=dtype, endpoint=True)
        path = tmp_path / (np.dtype(dtype).name + extension)
        velk.write(path, array, voxel_size=(0.3, 0.7, 2.5), origin=(-120.25, 33.125, 1e-3),
                   direction=OBLIQUE, compress=compress)
        volume = velk.read(path)
        assert volume.voxels.dtype == dtype
        np.testing.assert_array_equal(volume.voxels, array)
        np.testing.assert_array_equal(volume.voxel_size, np.float32([0.3, 0.7, 2.5]))
        np.testing.assert_array_equal(volume.origin, (-120.25, 33.125, 1e-3))
        np.testing.assert_allclose(volume.direction, OBLIQUE, atol=1e-15)


def test_uncompressed_voxels_are_the_arrays_bytes_in_host_order(tmp_path, rng):
    # C order as numpy holds it: x fastest, no transpose; the header says the byte order.
    array = rng.integers(-30000, 30000, (7, 6, 5), dtype=np.int16)
    velk.write(tmp_path / "v.nrrd", array)
    velk.write(tmp_path / "v.mhd", array)
    raw = (tmp_path / "v.nrrd").read_bytes()
    header = raw[:raw.index(b"\n\n") + 2].decode()
    assert ("endian: little" if np.little_endian else "endian: big") in header
    assert "sizes: 5 6 7" in header
    np.testing.assert_array_equal(np.frombuffer(raw[len(header):], np.int16).reshape(7, 6, 5),
                                  array)
    np.testing.assert_array_equal(np.fromfile(tmp_path / "v.raw", np.int16).reshape(7, 6, 5),
                                  array)


@pytest.mark.parametrize("name, text, field", [
    ("a.nrrd", "NRRD0004\ntype: complex\ndimension: 3\nsizes: 2 3 4\nencoding: raw\n\n", "type"),
    ("a.nrrd", "NRRD0004\ntype: uchar\ndimension: 3\nsizes: 2 3 4\nencoding: bzip2\n\n",
     "encoding"),
    ("a.nrrd", "NRRD0004\ntype: uchar\ndimension: 3\nsizes: 4000000000 2 2\nencoding: raw\n\n",
     "sizes"),
    ("a.mha", "NDims = 3\nDimSize = 2 3 4\nElementType = MET_FLOAT\nElementSpacing = 1 x 1\n"
     "ElementDataFile = LOCAL\n", "ElementSpacing"),
])
def test_headers_that_lie_raise_file_error_naming_the_field(tmp_path, name, text, field):
    path = tmp_path / name
    path.write_bytes(text.encode() + bytes(96))
    with pytest.raises(velk.FileError, match=f'"{field}"') as error:
        velk.read(path)
    assert error.value.kind == "BadHeader"


def test_voxels_beyond_the_file_raise_file_error(tmp_path):
    path = tmp_path / "short.nrrd"
    path.write_bytes(b"NRRD0004\ntype: uchar\ndimension: 3\nsizes: 20 30 40\nencoding: raw\n\n"
                     + bytes(100))
    with pytest.raises(velk.FileError) as error:
        velk.read(path)
    assert error.value.kind == "Truncated"


def test_compressed_data_files_are_plain_gzip_and_zlib(tmp_path, rng):
    # More than one compressed block: written on many threads, read by any inflater.
    array = rng.integers(-3000, 3000, (40, 128, 128), dtype=np.int16)
    velk.write(tmp_path / "v.nhdr", array, compress=True)
    velk.write(tmp_path / "v.mhd", array, compress=True)
    assert gzip.decompress((tmp_path / "v.raw.gz").read_bytes()) == array.tobytes()
    assert zlib.decompress((tmp_path / "v.zraw").read_bytes()) == array.tobytes()

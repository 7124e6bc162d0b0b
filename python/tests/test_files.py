import os
import re
import subprocess
import sys
import threading
import warnings

import numpy as np
import pytest

import velk
from conftest import SANITISED, resident_bytes

# (dtype, CT type code, voxel byte order in the file)
CT_TYPES = [(np.uint8, 255, "|"), (np.uint16, 254, ">"), (np.uint32, 243, "="),
            (np.float32, 242, "="), (np.float64, 241, "=")]


def volume_of(dtype, shape, rng):
    if np.dtype(dtype).kind == "f":
        return rng.standard_normal(shape).astype(dtype) * 1000
    return rng.integers(0, np.iinfo(dtype).max, shape, dtype=dtype, endpoint=True)


def write_ct_by_hand(path, volume, code, order, voxel_size=(1.0, 1.0, 1.0)):
    dim_z, dim_y, dim_x = volume.shape
    with open(path, "wb") as f:
        f.write(np.array([dim_z, dim_x, dim_y], dtype=">u2").tobytes() + bytes([255, code]))
        f.write(volume.astype(volume.dtype.newbyteorder(order)).tobytes())
        f.write(np.array(voxel_size, dtype=np.float32).tobytes())


@pytest.mark.parametrize("dtype, code, order", CT_TYPES)
def test_ct_round_trip_against_numpys_reading(dtype, code, order, tmp_path, rng):
    volume = volume_of(dtype, (5, 6, 7), rng)
    path = tmp_path / "v.ct"
    velk.write_ct(path, volume[:, :, ::-1], voxel_size=(0.5, 2.0, 3.25))  # strided: one copy
    raw = path.read_bytes()
    assert raw[:8] == np.array([5, 7, 6], dtype=">u2").tobytes() + bytes([255, code])
    n = volume.size
    in_file = np.fromfile(path, dtype=np.dtype(dtype).newbyteorder(order), count=n, offset=8)
    np.testing.assert_array_equal(in_file.reshape(volume.shape), volume[:, :, ::-1])
    np.testing.assert_array_equal(np.frombuffer(raw[8 + n * volume.itemsize:], np.float32),
                                  [0.5, 2.0, 3.25])

    # and the reader on a file numpy wrote
    write_ct_by_hand(path, volume, code, order, (1.5, 1.0, 0.25))
    result = velk.read_ct(str(path))
    assert result.voxels.dtype == dtype and result.voxels.dtype.isnative
    np.testing.assert_array_equal(result.voxels, volume)
    assert result.voxel_size == (1.5, 1.0, 0.25)
    voxels, size = result  # a named tuple
    assert size == result.voxel_size


def test_read_ct_hands_over_the_librarys_buffer(tmp_path, rng):
    path = tmp_path / "v.ct"
    velk.write_ct(path, volume_of(np.uint16, (2, 3, 4), rng))
    voxels = velk.read_ct(path).voxels
    assert not voxels.flags.owndata and type(voxels.base).__name__ == "PyCapsule"
    assert voxels.flags.c_contiguous and voxels.flags.writeable
    view = voxels[1]
    del voxels
    view[:] = 7  # the buffer lives on with its last view
    assert (view == 7).all()


def test_big_ct_volume_round_trip(tmp_path, rng):
    # Large enough for the huge-page buffers and the 1 MiB exchange blocks of 16-bit voxels.
    volume = volume_of(np.uint16, (40, 300, 512), rng)
    velk.write_ct(tmp_path / "big.ct", volume)
    np.testing.assert_array_equal(velk.read_ct(tmp_path / "big.ct").voxels, volume)


@pytest.mark.skipif(SANITISED, reason="the sanitizer's quarantine holds freed memory")
@pytest.mark.parametrize("call", ["read_ct", "read_raw", "label", "icosphere", "ct_slices"])
def test_released_arrays_free_their_buffers(call, tmp_path, rng):
    # 100 calls of 12 MiB each: kept buffers would grow the process by 1.2 GiB.
    shape = (48, 256, 512)
    ct, raw = tmp_path / "v.ct", tmp_path / "v.raw"
    volume = np.ones(shape, dtype=np.uint8)
    velk.write_ct(ct, volume)
    volume.tofile(raw)
    calls = {
        "read_ct": lambda: velk.read_ct(ct),
        "read_raw": lambda: velk.read_raw(raw, 512, 256, 48),
        "label": lambda: velk.label(volume[:, :, :128]),
        "icosphere": lambda: velk.icosphere((0, 0, 0), 1.0, 7),
        "ct_slices": lambda: [s for _, s in velk.ct_slices(ct)],
    }
    calls[call]()
    before = resident_bytes()
    for _ in range(100):
        calls[call]()
    assert resident_bytes() - before < 300 << 20


RAW_CASES = [(np.uint8, "=", "u1"), (np.int8, "=", "i1"), (np.uint16, "=", "=u2"),
             (np.uint16, "<", "<u2"), (np.uint16, "big", ">u2"), (np.int16, "=", "=i2"),
             (np.int16, ">", ">i2")]


@pytest.mark.parametrize("dtype, byteorder, file_dtype", RAW_CASES)
def test_raw_round_trip_against_numpys_reading(dtype, byteorder, file_dtype, tmp_path, rng):
    info = np.iinfo(dtype)
    volume = rng.integers(info.min, info.max, (4, 5, 6), dtype=dtype, endpoint=True)
    path = tmp_path / "v.raw"
    velk.write_raw(path, volume, byteorder)
    np.testing.assert_array_equal(np.fromfile(path, dtype=file_dtype).reshape(4, 5, 6), volume)
    # an array in the other byte order is the same voxels: the file is the same
    velk.write_raw(tmp_path / "other.raw", volume.astype(volume.dtype.newbyteorder("S")),
                   byteorder)
    assert (tmp_path / "other.raw").read_bytes() == path.read_bytes()
    volume.astype(file_dtype).tofile(path)
    result = velk.read_raw(path, 6, 5, dtype=dtype, byteorder=byteorder, voxel_size=(2, 2, 1))
    assert result.voxels.dtype == dtype and result.voxels.dtype.isnative
    np.testing.assert_array_equal(result.voxels, volume)
    assert result.voxel_size == (2.0, 2.0, 1.0)
    # the byte order may also come with the dtype, and dim_z asks for the first slices
    first = velk.read_raw(path, 6, 5, 3, dtype=np.dtype(file_dtype))
    np.testing.assert_array_equal(first.voxels, volume[:3])


def test_raw_slices_are_whole_slices_only(tmp_path):
    np.arange(2 * 3 * 4 + 5, dtype=np.uint8).tofile(tmp_path / "v.raw")
    with pytest.warns(UserWarning, match="v.raw: 29 bytes are not a whole number"):
        assert velk.read_raw(tmp_path / "v.raw", 4, 3).voxels.shape == (2, 3, 4)
    with pytest.raises(velk.FileError), pytest.warns(UserWarning):
        velk.read_raw(tmp_path / "v.raw", 4, 3, 3)
    # less than one slice: no volume of 0 slices
    with pytest.raises(velk.FileError, match="less than one slice") as short:
        velk.read_raw(tmp_path / "v.raw", 40, 3)
    assert short.value.kind == "TooShort" and short.value.path == str(tmp_path / "v.raw")
    assert velk.read_raw(tmp_path / "v.raw", 40, 3, 0).voxels.shape == (0, 3, 40)


@pytest.mark.parametrize("dtype, byteorder, reads", [
    ("<i2", "little", "<i2"), (">i2", "=", ">i2"), (np.dtype(">u2"), "big", ">u2"),
    ("<i2", "big", None), (">i2", "little", None), (np.dtype(">u2"), "<", None),
    ("=i2", "big" if np.little_endian else "little", None),
    ("<u1", "big", "u1"),                                  # one byte has no order
])
def test_raw_byte_order_of_dtype_and_byteorder_must_agree(dtype, byteorder, reads, tmp_path):
    values = np.array([[[1, 2, 3], [256, 1000, 7]]], dtype=np.uint16)
    values.astype(">u2").tofile(tmp_path / "v.raw")
    if reads is None:
        for call in (lambda: velk.read_raw(tmp_path / "v.raw", 3, 2, dtype=dtype,
                                           byteorder=byteorder),
                     lambda: velk.RAWSliceReader(tmp_path / "v.raw", 3, 2, dtype, byteorder),
                     lambda: velk.label_file(tmp_path / "v.raw", tmp_path / "l.ct", dim_x=3,
                                             dim_y=2, dtype=dtype, byteorder=byteorder)):
            with pytest.raises(ValueError, match="contradicts"):
                call()
        return
    got = velk.read_raw(tmp_path / "v.raw", 3, 2, 1, dtype=dtype, byteorder=byteorder).voxels
    expected = np.fromfile(tmp_path / "v.raw", dtype=reads, count=got.size).reshape(got.shape)
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("dtype, byteorder, file_dtype", RAW_CASES)
def test_raw_slice_reader_reads_what_read_raw_reads(dtype, byteorder, file_dtype, tmp_path, rng):
    info = np.iinfo(dtype)
    volume = rng.integers(info.min, info.max, (5, 3, 4), dtype=dtype, endpoint=True)
    volume.astype(file_dtype).tofile(tmp_path / "v.raw")
    with velk.RAWSliceReader(tmp_path / "v.raw", 4, 3, dtype, byteorder, (2, 2, 1)) as reader:
        assert (len(reader), reader.shape, reader.dtype) == (5, (5, 3, 4), np.dtype(dtype))
        assert reader.voxel_size == (2.0, 2.0, 1.0)
        np.testing.assert_array_equal(np.stack([s for _, s in reader]), volume)
        np.testing.assert_array_equal(reader[-1], volume[4])
        np.testing.assert_array_equal(reader[np.int64(2)], volume[2])
    assert reader.closed
    seen = [(z, s.copy()) for z, s in velk.raw_slices(tmp_path / "v.raw", 4, 3, dtype, byteorder)]
    assert [z for z, _ in seen] == list(range(5))
    np.testing.assert_array_equal(np.stack([s for _, s in seen]), volume)


def test_slice_readers_index_as_sequences(tmp_path, rng):
    volume = volume_of(np.uint16, (4, 2, 3), rng)
    velk.write_ct(tmp_path / "v.ct", volume)
    volume.tofile(tmp_path / "v.raw")
    velk.write(tmp_path / "v.nii", volume)
    for reader in (velk.CTSliceReader(tmp_path / "v.ct"),
                   velk.RAWSliceReader(tmp_path / "v.raw", 3, 2, np.uint16),
                   velk.SliceReader(tmp_path / "v.nii")):
        with reader:
            for z in (0, 3, -1, -4):
                np.testing.assert_array_equal(reader[z], volume[z])
            for z in (4, -5, 2**40):
                with pytest.raises(IndexError):
                    reader[z]
            with pytest.raises(TypeError):
                reader[1.0]
        with pytest.raises(ValueError, match="closed"):
            reader[0]


def test_int32_labels_are_written_as_the_32_bit_type(tmp_path, rng):
    labels, n = velk.label(rng.random((5, 6, 7)) < 0.5)
    labels[0, 0, 0] = 2**31 - 1
    velk.write_ct(tmp_path / "l.ct", labels[:, ::-1])  # strided: one copy
    assert velk.read_ct(tmp_path / "l.ct").voxels.dtype == np.uint32
    as_int32 = velk.read_ct(tmp_path / "l.ct", dtype=np.int32).voxels
    assert as_int32.dtype == np.int32
    np.testing.assert_array_equal(as_int32, labels[:, ::-1])
    big = velk.label_file(tmp_path / "l.ct", tmp_path / "big.ct", counts=False)
    assert big >= 1
    with pytest.raises(ValueError, match="negative"):
        velk.write_ct(tmp_path / "neg.ct", np.full((1, 1, 2), -1, np.int32))
    velk.write_ct(tmp_path / "u.ct", np.full((1, 1, 2), 2**31, np.uint32))
    with pytest.raises(OverflowError, match="uint32"):
        velk.read_ct(tmp_path / "u.ct", dtype="int32")
    assert sorted(os.listdir(tmp_path)) == ["big.ct", "l.ct", "u.ct"]


@pytest.mark.parametrize("dtype, code, order", CT_TYPES)
def test_slice_iteration_equals_the_whole_volume(dtype, code, order, tmp_path, rng):
    volume = volume_of(dtype, (6, 5, 9), rng)
    path = tmp_path / "v.ct"
    write_ct_by_hand(path, volume, code, order, (0.5, 0.25, 2.0))
    seen = []
    for z, slice_ in velk.ct_slices(path):
        assert slice_.shape == (5, 9) and slice_.dtype == dtype
        seen.append(z)
        np.testing.assert_array_equal(slice_, volume[z])
    assert seen == list(range(6))
    with velk.CTSliceReader(path) as reader:
        assert (len(reader), reader.shape, reader.dtype) == (6, (6, 5, 9), np.dtype(dtype))
        assert reader.voxel_size == (0.5, 0.25, 2.0)
        np.testing.assert_array_equal(reader.read(4), volume[4])
        np.testing.assert_array_equal(np.stack([s for _, s in reader]), volume)
        with pytest.raises(velk.FileError):
            reader.read(6)
    with pytest.raises(ValueError):
        reader.read(0)  # closed


@pytest.mark.parametrize("name, reader_type", [("v.ct", velk.CTSliceReader),
                                               ("v.nii", velk.SliceReader),
                                               ("v.nii.gz", velk.SliceReader)])
def test_threads_share_a_slice_reader(name, reader_type, tmp_path, rng):
    # Reads release the GIL; the reader serialises them, so every slice comes out whole
    # (a compressed stream too, which each read moves to its slice).
    volume = volume_of(np.uint16, (32, 128, 256), rng)
    velk.write(tmp_path / name, volume)
    failures = []
    with reader_type(tmp_path / name) as reader:
        def work(offset):
            for z in [(z + offset * 8) % 32 for z in range(32)]:
                if not np.array_equal(reader.read(z), volume[z]):
                    failures.append(z)

        threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert failures == []


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float64])
def test_slice_writer_writes_the_file_write_ct_writes(dtype, tmp_path, rng):
    volume = volume_of(dtype, (4, 3, 5), rng)
    velk.write_ct(tmp_path / "whole.ct", volume, voxel_size=(1, 2, 3))
    with velk.CTSliceWriter(tmp_path / "sliced.ct", dtype, volume.shape, (1, 2, 3)) as writer:
        for z in range(4):
            writer.write(volume[z].T.copy().T)  # a Fortran-ordered slice: copied once
        assert writer.slices_written == 4
    assert writer.closed
    assert (tmp_path / "sliced.ct").read_bytes() == (tmp_path / "whole.ct").read_bytes()


def test_slice_writer_leaves_the_path_untouched_when_it_fails(tmp_path):
    path = tmp_path / "v.ct"
    path.write_bytes(b"old")
    with pytest.raises(RuntimeError):
        with velk.CTSliceWriter(path, np.uint8, (2, 2, 2)) as writer:
            writer.write(np.zeros((2, 2), np.uint8))
            raise RuntimeError("stop")
    with pytest.raises(velk.FileError):
        with velk.CTSliceWriter(path, np.uint8, (2, 2, 2)) as writer:
            writer.write(np.zeros((2, 2), np.uint8))  # one slice of two
    writer = velk.CTSliceWriter(path, np.uint8, (2, 2, 2))
    with pytest.raises(TypeError):
        writer.write(np.zeros((2, 2), np.uint16))
    with pytest.raises(ValueError):
        writer.write(np.zeros((2, 3), np.uint8))
    writer.abort()
    assert path.read_bytes() == b"old"
    assert os.listdir(tmp_path) == ["v.ct"]  # no temporary file left


def bad_files(folder):
    """Files that no reader accepts, by name."""
    (folder / "short.ct").write_bytes(b"\x00\x01\x00")
    (folder / "truncated.ct").write_bytes(
        np.array([2, 4, 4], dtype=">u2").tobytes() + bytes([255, 254]) + bytes(20))
    (folder / "badtype.ct").write_bytes(
        np.array([1, 1, 1], dtype=">u2").tobytes() + bytes([255, 17]) + bytes(16))
    (folder / "short.raw").write_bytes(bytes(10))
    (folder / "dir.ct").mkdir()


ERRORS = [
    (lambda d: velk.read_ct(d / "missing.ct"), FileNotFoundError, "not found"),
    (lambda d: velk.read_raw(d / "missing.raw", 4, 4, 1), FileNotFoundError, "not found"),
    (lambda d: velk.CTSliceReader(d / "missing.ct"), FileNotFoundError, "not found"),
    (lambda d: velk.ct_slices(d / "missing.ct"), FileNotFoundError, "not found"),
    (lambda d: velk.SliceReader(d / "missing.nii"), FileNotFoundError, "not found"),
    (lambda d: velk.volume_slices(d / "missing.nrrd"), FileNotFoundError, "not found"),
    (lambda d: velk.SliceReader(d / "short.ct"), velk.FileError, "short"),
    (lambda d: velk.array_size(d / "missing.txt"), FileNotFoundError, "not found"),
    (lambda d: velk.read_ct(d / "short.ct"), velk.FileError, "short"),
    (lambda d: velk.read_ct(d / "truncated.ct"), velk.FileError, ""),
    (lambda d: list(velk.ct_slices(d / "truncated.ct")), velk.FileError, ""),
    (lambda d: velk.read_ct(d / "badtype.ct"), velk.FileError, ""),
    (lambda d: velk.read_ct(d / "dir.ct"), velk.FileError, ""),
    (lambda d: velk.array_size(d / "dir.ct"), velk.FileError, ""),
    (lambda d: velk.read_raw(d / "short.raw", 4, 4, 1), velk.FileError, ""),
    (lambda d: velk.write_ct(d / "no" / "v.ct", np.zeros((1, 1, 1), np.uint8)), velk.FileError, ""),
    (lambda d: velk.write_ct(d / "v.ct", np.zeros((1, 1, 70000), np.uint8)), velk.FileError, ""),
    (lambda d: velk.write_ct(d / "v.ct", np.zeros((1, 1, 1), np.int64)), TypeError, "int64"),
    (lambda d: velk.write_ct(d / "v.ct", np.zeros((1, 1), np.uint8)), ValueError, "3-D"),
    (lambda d: velk.write_raw(d / "v.raw", np.zeros((1, 1, 1), np.float32)), TypeError, ""),
    (lambda d: velk.read_raw(d / "short.raw", 4, 4, dtype=np.float32), TypeError, ""),
    (lambda d: velk.read_raw(d / "short.raw", 4, 4, byteorder="middle"), ValueError, ""),
    (lambda d: velk.CTSliceWriter(d / "v.ct", np.int32, (1, 1, 1)), TypeError, ""),
]


# Bad arguments: the error's type and the argument it names, in one line.
ARGUMENTS = [
    (lambda d: velk.write_ct(d / "v.ct", ONE, voxel_size="abc"), TypeError, "voxel_size"),
    (lambda d: velk.write_ct(d / "v.ct", ONE, voxel_size=(1, 2)), ValueError, "voxel_size"),
    (lambda d: velk.write_ct(d / "v.ct", ONE, voxel_size=(1, 2, "a")), TypeError, "voxel_size"),
    (lambda d: velk.read_raw(d / "v.raw", 2, 1, dim_z=2**40), OverflowError, "dim_z"),
    (lambda d: velk.read_raw(d / "v.raw", 2, 1, dim_z=-1), ValueError, "dim_z"),
    (lambda d: velk.read_raw(d / "v.raw", "2", 1), TypeError, "dim_x"),
    (lambda d: velk.read_raw(d / "v.raw", 2, 1.0), TypeError, "dim_y"),
    (lambda d: velk.read_raw(d / "v.raw", 2, 1, byteorder=3), ValueError, "byteorder"),
    (lambda d: velk.read_raw(d / "v.raw", 2, 1, dtype="float32"), TypeError, "RAW voxels"),
    (lambda d: velk.RAWSliceReader(d / "v.raw", 2**31, 1), OverflowError, "dim_x"),
    (lambda d: velk.CTSliceWriter(d / "w.ct", np.uint8, (1, 1, 2**40)), OverflowError, "shape"),
    (lambda d: velk.CTSliceWriter(d / "w.ct", np.uint8, (1, 1)), ValueError, "shape"),
    (lambda d: velk.CTSliceWriter(d / "w.ct", np.uint8, ONE.shape, "abc"), TypeError,
     "voxel_size"),
    (lambda d: velk.label_file(d / "v.ct", d / "l.ct", lower="a"), TypeError, "lower"),
    (lambda d: velk.label_file(d / "v.ct", d / "l.ct", dim_x=2**40, dim_y=1), OverflowError,
     "dim_x"),
    (lambda d: velk.label_file(d / "v.raw", d / "l.ct"), velk.FileError,
     "dimensions needed for a RAW file"),
    (lambda d: velk.read_ct(d / "v.raw"), velk.FileError, "dimensions needed for a RAW file"),
    (lambda d: velk.CTSliceReader(d / "v.raw"), velk.FileError, "dimensions needed"),
    (lambda d: velk.SliceReader(d / "v.raw"), velk.FileError,
     "dimensions needed for a RAW file: .* with velk.RAWSliceReader"),
    (lambda d: velk.write_raw(d / "v.raw", ONE, 3), ValueError, "byteorder"),
    (lambda d: velk.histogram("abc", 1.0), ValueError, "abc"),
    (lambda d: velk.icosphere((0, 0, 0), "1", 2), TypeError, "radius"),
    (lambda d: velk.icosphere((0, 0, 0), 1, 2**40), OverflowError, "refinements"),
    (lambda d: velk.icosphere("abc", 1, 2), TypeError, "centre"),
    (lambda d: velk.read_ct(3.5), TypeError, "path"),
    (lambda d: velk.read_ct(str(d / "v.ct") + "\ud800"), ValueError, "path"),
    (lambda d: velk.label_file(d / "v.ct", str(d / "l.ct") + "\ud800"), ValueError, "output"),
]
# Every function that takes a path refuses one with an embedded NUL, as open() does.
NUL = [
    lambda p: velk.read_ct(p),
    lambda p: velk.write_ct(p, ONE),
    lambda p: velk.read_raw(p, 1, 1),
    lambda p: velk.write_raw(p, ONE),
    lambda p: velk.ct_slices(p),
    lambda p: velk.raw_slices(p, 1, 1),
    lambda p: velk.CTSliceReader(p),
    lambda p: velk.RAWSliceReader(p, 1, 1),
    lambda p: velk.SliceReader(p),
    lambda p: velk.volume_slices(p),
    lambda p: velk.CTSliceWriter(p, np.uint8, (1, 1, 1)),
    lambda p: velk.array_size(p),
    lambda p: velk.label_file(p, p + ".out"),
    lambda p: velk.label_file(p.replace("\0", ""), p),
]
ONE = np.ones((1, 1, 2), np.uint8)


@pytest.mark.parametrize("call, error, name", ARGUMENTS)
def test_bad_arguments_name_themselves_in_one_line(call, error, name, tmp_path):
    velk.write_ct(tmp_path / "v.ct", ONE)
    ONE.tofile(tmp_path / "v.raw")
    with pytest.raises(error, match=name) as raised:
        call(tmp_path)
    assert "\n" not in str(raised.value) and "Unable to cast" not in str(raised.value)


@pytest.mark.parametrize("call", NUL)
def test_paths_with_a_nul_are_refused(call, tmp_path):
    velk.write_ct(tmp_path / "a.ct", ONE)
    ONE.tofile(tmp_path / "a.raw")
    np.savetxt(tmp_path / "a.txt", ONE[0])
    before = sorted(os.listdir(tmp_path))
    for name in ("a.ct", "a.raw", "a.txt"):
        with pytest.raises(ValueError, match="null byte"):
            call(str(tmp_path / name) + "\0.junk")
    assert sorted(os.listdir(tmp_path)) == before


def test_undecodable_names_are_file_names(tmp_path):
    # os.listdir's names for bytes the file system encoding cannot decode.
    name = os.fsdecode(b"v\xff.ct")
    velk.write_ct(tmp_path / name, ONE)
    assert os.listdir(tmp_path) == [name]
    np.testing.assert_array_equal(velk.read_ct(os.fsencode(tmp_path / name)).voxels, ONE)


@pytest.mark.parametrize("call, error, text", ERRORS)
def test_errors_raise_and_the_interpreter_goes_on(call, error, text, tmp_path):
    bad_files(tmp_path)
    with pytest.raises(error, match=text):
        call(tmp_path)
    velk.write_ct(tmp_path / "ok.ct", np.zeros((1, 2, 3), np.uint8))
    assert velk.read_ct(tmp_path / "ok.ct").voxels.shape == (1, 2, 3)


def test_file_errors_carry_the_librarys_message_and_kind(tmp_path):
    bad_files(tmp_path)
    with pytest.raises(FileNotFoundError) as missing:
        velk.read_ct(tmp_path / "missing.ct")
    assert str(missing.value) == "File %s not found" % (tmp_path / "missing.ct")
    with pytest.raises(ValueError) as truncated:  # velk.FileError is a ValueError
        velk.read_ct(tmp_path / "truncated.ct")
    assert truncated.value.kind == "Truncated"
    assert truncated.value.path == str(tmp_path / "truncated.ct")
    with pytest.raises(velk.FileError) as wrong:
        velk.read_ct(tmp_path / "badtype.ct")
    assert wrong.value.kind == "WrongType"
    velk.write_ct(tmp_path / "u8.ct", np.zeros((1, 2, 3), np.uint8))
    assert velk.read_ct(tmp_path / "u8.ct", dtype="uint8").voxels.dtype == np.uint8
    with pytest.raises(velk.FileError) as other:
        velk.read_ct(tmp_path / "u8.ct", dtype=np.uint16)
    assert other.value.kind == "WrongType"


def write_slices(path, volume):
    with velk.CTSliceWriter(path, volume.dtype, volume.shape) as writer:
        for plane in volume:
            writer.write(plane)


WRITERS = {
    "write_ct": lambda path, volume: velk.write_ct(path, volume),
    "write_raw": lambda path, volume: velk.write_raw(path, volume),
    "CTSliceWriter": write_slices,
    "label_file": lambda path, volume: velk.label_file(path.parent / "in.ct", path),
}


@pytest.mark.parametrize("writer", WRITERS)
def test_writers_keep_the_mode_and_the_link_of_what_they_replace(writer, tmp_path):
    volume = np.arange(24, dtype=np.uint8).reshape(2, 3, 4)
    velk.write_ct(tmp_path / "in.ct", volume)
    write = WRITERS[writer]
    write(tmp_path / "expected", volume)
    (tmp_path / "secret").write_bytes(b"old")
    os.chmod(tmp_path / "secret", 0o600)
    (tmp_path / "target").write_bytes(b"old")
    os.symlink("target", tmp_path / "link")
    for name in ("secret", "link"):
        write(tmp_path / name, volume)
    expected = (tmp_path / "expected").read_bytes()
    assert (tmp_path / "secret").stat().st_mode & 0o777 == 0o600
    assert (tmp_path / "secret").read_bytes() == expected
    assert os.readlink(tmp_path / "link") == "target"
    assert (tmp_path / "target").read_bytes() == expected


LYING_HEADERS = [b"\x00\x01\xff\xff\xff\xff\xff\xff",  # 65535 x 65535 x 1 uint8: 4.3 GB
                 b"\x00\x06\xff\xff\xff\xff\xff\xfe",  # 6 slices of uint16: 51 GB
                 b"\xff\xff\xff\xff\xff\xff\xff\xf1"]  # 65535^3 float64: 2.3 PB


def test_headers_that_promise_more_than_the_file_holds_cost_nothing(tmp_path):
    # In a process of its own, whose peak resident size tells what the readers touched.
    script = """
import resource, sys
import velk
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
for path in sys.argv[1:]:
    for read in (velk.read_ct, lambda p: list(velk.ct_slices(p)), velk.CTSliceReader):
        try:
            read(path)
        except velk.FileError as error:
            assert error.kind == "Truncated" and path in str(error), error
        else:
            raise SystemExit("no error for " + path)
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
"""
    paths = []
    for i, header in enumerate(LYING_HEADERS):
        paths.append(str(tmp_path / f"lie{i}.ct"))
        (tmp_path / f"lie{i}.ct").write_bytes(header)
    done = subprocess.run([sys.executable, "-c", script, *paths], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) < 64 << 10  # KiB


@pytest.mark.parametrize("cut, voxel_size", [(2, (0.5, 0.5, 1.0)), (12, (1.0, 1.0, 1.0))])
def test_short_trailers_warn_naming_the_file(cut, voxel_size, tmp_path):
    path = tmp_path / "v.ct"
    velk.write_ct(path, np.arange(24, dtype=np.uint8).reshape(2, 3, 4), voxel_size=(0.5, 0.5, 3))
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a whole trailer: no warning
        assert velk.read_ct(path).voxel_size == (0.5, 0.5, 3.0)
        assert len(list(velk.ct_slices(path))) == 2
    path.write_bytes(path.read_bytes()[:-cut])
    reads = [lambda: velk.read_ct(path).voxel_size,
             lambda: velk.read_ct(path, np.uint8).voxel_size,
             lambda: [s.shape for _, s in velk.ct_slices(path)],
             lambda: velk.CTSliceReader(path).voxel_size]
    results = [voxel_size, voxel_size, [(3, 4), (3, 4)], voxel_size]
    for read, result in zip(reads, results):
        with pytest.warns(UserWarning, match=re.escape(str(path))) as record:
            assert read() == result
        assert record[0].filename == __file__  # the caller's line


@pytest.mark.parametrize("text, size", [(b"", (0, 0)), (b"1 2 3\n4 5 6\n", (2, 3)),
                                        (b"1 2 3 \n\n7", (2, 3)), (b"a\tb c\r\n", (1, 2))])
def test_array_size(text, size, tmp_path):
    (tmp_path / "a.txt").write_bytes(text)
    assert velk.array_size(tmp_path / "a.txt") == size

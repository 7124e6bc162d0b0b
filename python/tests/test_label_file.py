"""velk.label_file: the labels of volume files, written slice by slice, against velk.label's
of the same mask, with its filters, counts and statistics, its result and its errors."""

import pickle
import subprocess
import sys

import numpy as np
import pytest

import velk


@pytest.mark.parametrize("connectivity", [6, 18, 26])
def test_label_file_gives_the_labels_of_label(connectivity, tmp_path, rng):
    volume = (rng.random((24, 40, 70)) * 1000).astype(np.uint16)
    velk.write_ct(tmp_path / "v.ct", volume, voxel_size=(0.5, 0.5, 2.0))
    n, counts = velk.label_file(tmp_path / "v.ct", tmp_path / "l.ct", 300, 900, connectivity,
                                counts=True)
    labels, expected_n = velk.label((volume >= 300) & (volume <= 900), connectivity)
    written = velk.read_ct(tmp_path / "l.ct")
    assert n == expected_n and written.voxels.dtype == np.uint32
    assert written.voxel_size == (0.5, 0.5, 2.0)
    np.testing.assert_array_equal(written.voxels, labels)
    np.testing.assert_array_equal(counts, np.bincount(labels.ravel(), minlength=n + 1))


@pytest.mark.parametrize("counts, statistics", [(False, False), (True, False), (False, True),
                                                (True, True)])
def test_label_file_gives_the_same_fields_whatever_it_is_asked(counts, statistics, tmp_path):
    volume = np.zeros((3, 4, 5), np.uint8)
    volume[0, 0, :2] = volume[2, 3, 4] = 1
    velk.write_ct(tmp_path / "v.ct", volume)
    result = velk.label_file(tmp_path / "v.ct", tmp_path / "l.ct", counts=counts,
                             statistics=statistics)
    assert isinstance(result, velk.LabelFileResult) and result._fields == ("n", "counts", "table")
    # The int n itself, as label_file returned before it had fields.
    assert result == result.n == 2 and type(result.n) is int
    assert result + 1 == 3 and f"{result} of {result:03d}" == "2 of 002" and str(result) == "2"
    assert pickle.loads(pickle.dumps(result))._asdict().keys() == result._asdict().keys()
    # Unpacks as n and what was asked, the forms label_file returned before it had fields.
    unpacked = tuple(result)
    assert unpacked[0] == 2 and len(unpacked) == 1 + counts + statistics
    if counts:
        assert unpacked[1] is result.counts
    if statistics:
        assert unpacked[-1] is result.table
    if counts:
        np.testing.assert_array_equal(result.counts, [57, 2, 1])
    else:
        assert result.counts is None
    if statistics:
        np.testing.assert_array_equal(result.table["area"], [2, 1])
    else:
        assert result.table is None


@pytest.mark.parametrize("min_size, largest_k", [(5, None), (0, 3), (3, 10), (0, 0), (10**6, None)])
def test_label_file_filters_as_dust_and_largest_k(min_size, largest_k, tmp_path, rng):
    volume = (rng.random((24, 40, 70)) < 0.25).astype(np.uint8)
    velk.write_ct(tmp_path / "v.ct", volume)
    n, counts = velk.label_file(tmp_path / "v.ct", tmp_path / "l.nii", connectivity=6,
                                counts=True, min_size=min_size, largest_k=largest_k)
    expected, k = velk.dust(volume.astype(bool), min_size, connectivity=6)
    if largest_k is not None:
        expected, k = velk.largest_k(expected, largest_k)
    assert n == k
    np.testing.assert_array_equal(velk.read(tmp_path / "l.nii").voxels, expected)
    np.testing.assert_array_equal(counts, np.bincount(expected.ravel(), minlength=n + 1))


@pytest.mark.parametrize("dtype, byteorder", [(np.int8, "="), (np.uint16, ">"), (np.int16, "<")])
def test_label_file_reads_raw_files(dtype, byteorder, tmp_path, rng):
    volume = rng.integers(-100 if np.dtype(dtype).kind == "i" else 0, 100, (9, 10, 11),
                          dtype=dtype)
    velk.write_raw(tmp_path / "v.raw", volume, byteorder)
    n = velk.label_file(tmp_path / "v.raw", tmp_path / "l.ct", -20, 40, 6, dim_x=11, dim_y=10,
                        dtype=dtype, byteorder=byteorder)
    labels, expected_n = velk.label((volume >= -20) & (volume <= 40), 6)
    assert n == expected_n
    np.testing.assert_array_equal(velk.read_ct(tmp_path / "l.ct").voxels, labels)


def test_label_file_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        velk.label_file(tmp_path / "missing.ct", tmp_path / "l.ct")
    velk.write_ct(tmp_path / "v.ct", np.ones((2, 2, 2), np.uint8))
    with pytest.raises(ValueError):
        velk.label_file(tmp_path / "v.ct", tmp_path / "l.ct", dim_x=2)  # dim_y missing
    with pytest.raises(velk.FileError):
        velk.label_file(tmp_path / "v.ct", tmp_path / "v.ct")  # over its own input
    assert velk.label_file(tmp_path / "v.ct", tmp_path / "l.ct") == 1


@pytest.mark.parametrize("name, label_dtype, compress, dtype", [
    ("l.nii.gz", "uint32", False, np.uint32), ("l.nhdr", "uint16", True, np.uint16),
    ("l.mha", "auto", True, np.uint8), ("l.nrrd", "auto", True, np.uint16)])
def test_compressed_detached_and_narrower_label_files(name, label_dtype, compress, dtype,
                                                      tmp_path, rng):
    count = 300 if name == "l.nrrd" else 20  # 'auto' over 255 components: uint16
    apart = np.zeros((40, 40), bool)
    apart[::2, ::2] = True  # 400 places, each voxel its own component under 6-connectivity
    mask = np.zeros((3, 40, 40), np.uint8)
    mask[1].flat[rng.choice(np.flatnonzero(apart), count, replace=False)] = 1
    velk.write(tmp_path / "mask.nii", mask)
    expected, n = velk.label(mask, 6)
    assert velk.label_file(tmp_path / "mask.nii", tmp_path / name, connectivity=6,
                           label_dtype=label_dtype, compress=compress) == n
    labels = velk.read(tmp_path / name).voxels
    assert labels.dtype == dtype
    np.testing.assert_array_equal(labels, expected)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        ["mask.nii", name] + (["l.raw.gz"] if name == "l.nhdr" else []))
    with pytest.raises(ValueError, match="label_dtype"):
        velk.label_file(tmp_path / "mask.nii", tmp_path / name, label_dtype="int8")


def test_uint16_label_file_refuses_too_many_components(tmp_path):
    mask = np.zeros((1, 512, 512), np.uint8)
    mask[0, ::2, ::2] = 1  # 65536 components
    velk.write(tmp_path / "mask.nii", mask)
    (tmp_path / "l.nii.gz").write_bytes(b"old")
    with pytest.raises(OverflowError, match="uint16"):
        velk.label_file(tmp_path / "mask.nii", tmp_path / "l.nii.gz", connectivity=6,
                        label_dtype="uint16")
    assert (tmp_path / "l.nii.gz").read_bytes() == b"old"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["l.nii.gz", "mask.nii"]


INTERRUPT = """
import os, signal, sys, threading
import numpy as np
import velk

folder = sys.argv[1]
source, output = os.path.join(folder, "in.ct"), os.path.join(folder, "out.ct")
velk.write_ct(source, (np.random.default_rng(1).random((160, 256, 256)) < 0.5).astype(np.uint8))
for attempt in range(3):
    with open(output, "wb") as f:
        f.write(b"old")
    started = threading.Event()

    def interrupt():  # Ctrl-C once the temporary label file is there
        while len(os.listdir(folder)) < 3 and not started.is_set():
            pass
        if not started.is_set():
            os.kill(os.getpid(), signal.SIGINT)

    thread = threading.Thread(target=interrupt)
    thread.start()
    try:
        velk.label_file(source, output)
        started.set()  # finished before the interrupt came: again
    except KeyboardInterrupt:
        print(sorted(os.listdir(folder)), open(output, "rb").read())
        break
    finally:
        thread.join()
"""


def test_ctrl_c_stops_label_file_and_keeps_the_old_output(tmp_path):
    out = subprocess.run([sys.executable, "-c", INTERRUPT, str(tmp_path)], capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "['in.ct', 'out.ct'] b'old'"

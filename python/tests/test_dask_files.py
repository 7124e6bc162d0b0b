"""velk.dask.read and velk.dask.write against velk.read and velk.write, and the path
from a file through velk.dask.label and velk.dask.statistics to a file on a cluster."""

import os

import numpy as np
import pytest

dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")

import velk  # noqa: E402
import velk.dask  # noqa: E402
from conftest import SANITISED  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")

SIZE, ORIGIN = (0.5, 0.75, 2.0), (-3.0, 4.5, 10.0)
TURNED = ((0.0, -1.0, 0.0), (1.0, 0.0, 0.0), (0.0, 0.0, 1.0))


def volume(dtype, shape=(11, 13, 17), seed=3):
    return (np.random.default_rng(seed).random(shape) * 200).astype(dtype)


# (suffix, dtype, compress, chunks): every format, chunks cutting slices, rows and
# columns, the default slabs, and one chunk.
READS = [
    (".nii", "int16", False, (4, 5, 6)),
    (".nii.gz", "float32", False, (3, -1, -1)),
    (".nrrd", "uint8", True, None),
    (".nhdr", "int32", False, (11, 13, 17)),
    (".mha", "uint16", True, (2, 13, 5)),
    (".mhd", "float64", False, 5),
    (".ct", "uint16", False, (6, 7, 17)),
]


@pytest.mark.parametrize("suffix, dtype, compress, chunks", READS)
def test_read_is_velk_read(suffix, dtype, compress, chunks, tmp_path):
    voxels = volume(dtype)
    path = tmp_path / ("v" + suffix)
    direction = TURNED if suffix != ".ct" else None
    if direction is None:
        velk.write(path, voxels, voxel_size=SIZE)
    else:
        velk.write(path, voxels, voxel_size=SIZE, origin=ORIGIN, direction=direction,
                   compress=compress)
    whole = velk.read(path)
    array = velk.dask.read(path, chunks=chunks)
    assert (array.shape, array.dtype) == (voxels.shape, voxels.dtype)
    if chunks is not None:
        assert array.chunks == da.from_array(voxels, chunks=chunks).chunks
    np.testing.assert_array_equal(array.compute(scheduler="threads"), voxels)
    size, origin, direction = velk.dask.geometry_of(array > 0)
    assert size == whole.voxel_size
    assert (origin, direction) == (whole.origin, whole.direction)


def test_read_a_volume_of_a_series_and_default_slabs(tmp_path):
    nib = pytest.importorskip("nibabel")
    series = volume("int16", (3, 4, 5, 6)).T.copy()  # (x, y, z, t): 3 volumes of 6, 5, 4
    path = str(tmp_path / "series.nii")
    nib.save(nib.Nifti1Image(series, np.eye(4)), path)
    with pytest.raises(velk.FileError, match="volume option"):
        velk.dask.read(path)
    array = velk.dask.read(path, volume=2)
    assert array.chunks == ((4,), (5,), (6,))
    np.testing.assert_array_equal(array.compute(), series[..., 2].T)


# (suffix, chunks): blocks of whole slices (one write), of whole rows, of part rows.
WRITES = [(".nii", (5, -1, -1)), (".nrrd", (3, 4, -1)), (".mha", (4, 5, 6)), (".ct", 7),
          (".raw", (11, 1, 17))]


@pytest.mark.parametrize("suffix, chunks", WRITES)
def test_write_each_block_its_region(suffix, chunks, tmp_path):
    voxels = volume("uint16")
    source = tmp_path / "in.nii"
    velk.write(source, voxels, voxel_size=SIZE, origin=ORIGIN, direction=TURNED)
    array = velk.dask.read(source, chunks=chunks) + 1  # geometry travels through the graph
    path = tmp_path / ("out" + suffix)
    path.write_bytes(b"old")
    velk.dask.write(array, path)
    if suffix == ".raw":
        back = np.fromfile(path, dtype="=u2").reshape(voxels.shape)
        np.testing.assert_array_equal(back, voxels + 1)
    else:
        written = velk.read(path)
        np.testing.assert_array_equal(written.voxels, voxels + 1)
        assert written.voxel_size == velk.read(source).voxel_size
        if suffix != ".ct":
            assert written.direction == velk.read(source).direction
    assert sorted(os.listdir(tmp_path)) == sorted(["in.nii", "out" + suffix])


def test_write_refuses_without_touching_the_target(tmp_path):
    target = tmp_path / "out.nii.gz"
    target.write_bytes(b"old")
    with pytest.raises(velk.FileError, match="one block"):
        velk.dask.write(da.zeros((2, 3, 4), dtype=np.uint8, chunks=2), target)
    with pytest.raises(velk.FileError, match="int8"):
        velk.dask.write(da.zeros((2, 3, 4), dtype=np.int8, chunks=2), tmp_path / "out.ct")
    with pytest.raises(TypeError):
        velk.dask.write(da.zeros((2, 3, 4), dtype=np.complex64, chunks=2), tmp_path / "c.nii")

    def broken(block):
        raise RuntimeError("a block that fails")

    failing = da.zeros((4, 3, 4), dtype=np.uint8, chunks=2).map_blocks(broken, dtype=np.uint8)
    with pytest.raises(RuntimeError):
        velk.dask.write(failing, target.with_name("out.nii"))
    with pytest.raises(ValueError):
        velk.dask.write(da.zeros((2, 3), chunks=2), tmp_path / "flat.nii")
    assert sorted(os.listdir(tmp_path)) == ["out.nii.gz"]
    assert target.read_bytes() == b"old"


# (the array's chunks, chunks asked for, codec, the stored chunks): regular blocks stored
# as they are; irregular ones (a last block larger than the first) rechunked to 64 x 128
# x 128, clamped; chunks asked for that divide the blocks; and ones that cut across them.
ZARR_WRITES = [
    ((16, 64, 9), None, None, (16, 64, 9)),
    (((30, 40), (131,), (9,)), None, "blosc-lz4", (64, 128, 9)),
    ((16, 64, 9), (8, 32, 9), "zlib", (8, 32, 9)),
    ((16, 64, 9), (10, 50, 4), "blosc-zstd", (10, 50, 4)),
]


@pytest.mark.parametrize("chunks, stored, codec, expected", ZARR_WRITES)
def test_write_ome_zarr_each_block_its_chunks(chunks, stored, codec, expected, tmp_path):
    zarr = pytest.importorskip("zarr")
    voxels = volume("uint16", (70, 131, 9))
    source = tmp_path / "in.nii"
    velk.write(source, voxels, voxel_size=SIZE, origin=ORIGIN)
    array = velk.dask.read(source).rechunk(chunks) + 1
    path = tmp_path / "out.ome.zarr"
    velk.dask.write(array, path, codec=codec, chunks=stored)
    group = zarr.open_group(str(path), mode="r")
    assert group["0"].chunks == expected
    assert (group["0"].compressor is None) == (codec is None)
    np.testing.assert_array_equal(group["0"][:], voxels + 1)
    back = velk.dask.read(path)
    np.testing.assert_array_equal(back.compute(), voxels + 1)
    assert velk.dask.geometry_of(back)[:2] == (SIZE, ORIGIN)
    assert sorted(os.listdir(tmp_path)) == ["in.nii", "out.ome.zarr"]


def test_write_ome_zarr_fails_without_touching_the_target(tmp_path):
    target = tmp_path / "out.zarr"
    velk.write(target, np.full((2, 3, 4), 7, np.uint8))

    def broken(block):
        raise RuntimeError("a block that fails")

    failing = da.zeros((4, 3, 4), dtype=np.uint8, chunks=2).map_blocks(broken, dtype=np.uint8)
    with pytest.raises(RuntimeError, match="a block that fails"):
        velk.dask.write(failing, target)
    with pytest.raises(TypeError, match="complex64"):
        velk.dask.write(da.zeros((2, 3, 4), dtype=np.complex64, chunks=2), target)
    with pytest.raises(ValueError, match="OME-Zarr"):
        velk.dask.write(da.zeros((2, 3, 4), dtype=np.uint8, chunks=2), tmp_path / "c.nii",
                        codec="zlib")
    with pytest.raises(ValueError, match="chunks"):
        velk.dask.write(da.zeros((2, 3, 4), dtype=np.uint8, chunks=2), target, chunks=(2, 2))
    with pytest.raises(velk.FileError, match="1 GiB"):
        velk.dask.write(da.zeros((2048, 1024, 1024), dtype=np.uint8, chunks=(2048, 1024, 1024)),
                        target)
    assert sorted(os.listdir(tmp_path)) == ["out.zarr"]
    np.testing.assert_array_equal(velk.read(target).voxels, np.full((2, 3, 4), 7, np.uint8))


@pytest.mark.skipif(SANITISED, reason="the sanitizers' own memory exceeds the workers' limit")
def test_file_to_file_on_a_cluster_of_little_memory(tmp_path):
    # velk.dask.read -> label -> statistics -> write on two workers of bounded memory,
    # against label_file and file_statistics, which read the file slice by slice.
    distributed = pytest.importorskip("distributed")
    rng = np.random.default_rng(9)
    voxels = (rng.random((48, 40, 36)) * 100).astype(np.uint8)
    source = str(tmp_path / "in.nrrd")
    velk.write(source, voxels, voxel_size=SIZE)
    expected = velk.label_file(source, str(tmp_path / "expected.nii"), 70, 255, 6,
                               voxel_size=SIZE)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  memory_limit="300MiB", dashboard_address=None) as cluster:
        with distributed.Client(cluster):
            array = velk.dask.read(source, chunks=(10, 20, 36))
            labels, n = velk.dask.label(array >= 70, 6)
            table = velk.dask.statistics(labels)
            velk.dask.write(labels.astype(np.int32), str(tmp_path / "labels.nii"))
            velk.dask.write(labels, str(tmp_path / "labels.ome.zarr"), codec="blosc-lz4")
    assert n == expected.n
    expected_labels = velk.read(str(tmp_path / "expected.nii")).voxels
    np.testing.assert_array_equal(velk.read(str(tmp_path / "labels.nii")).voxels,
                                  expected_labels)
    in_zarr = velk.read(str(tmp_path / "labels.ome.zarr"))
    np.testing.assert_array_equal(in_zarr.voxels, expected_labels)
    assert in_zarr.voxel_size == SIZE
    reference = velk.file_statistics(str(tmp_path / "expected.nii"), n)
    assert table.keys() == reference.keys()
    for key in reference:
        np.testing.assert_allclose(table[key], reference[key], err_msg=key)

"""OME-Zarr against zarr-python 2 and numcodecs: velk reads their arrays for every
codec, and they read velk's, with NGFF 0.4 metadata."""

import json
import os

import numpy as np
import pytest

import velk

zarr = pytest.importorskip("zarr")
numcodecs = pytest.importorskip("numcodecs")

CODECS = [
    None,
    numcodecs.Zlib(level=1),
    numcodecs.GZip(level=6),
    numcodecs.Blosc("lz4", shuffle=numcodecs.Blosc.SHUFFLE),
    numcodecs.Blosc("zstd", shuffle=numcodecs.Blosc.BITSHUFFLE),
    numcodecs.Blosc("lz4", shuffle=numcodecs.Blosc.NOSHUFFLE),
]


def voxels(dtype, shape=(19, 37, 29), seed=5):
    rng = np.random.default_rng(seed)
    if np.dtype(dtype).kind == "f":
        return rng.standard_normal(shape).astype(dtype)
    return rng.integers(0, 120, size=shape).astype(dtype)


@pytest.mark.parametrize("codec", CODECS, ids=repr)
@pytest.mark.parametrize("dtype", ["uint8", "int16", "<u2", ">u2", "float32", "float64"])
def test_velk_reads_zarrs_arrays(codec, dtype, tmp_path):
    data = voxels(dtype)
    path = str(tmp_path / "a.zarr")
    stored = zarr.open(path, mode="w", shape=data.shape, chunks=(8, 16, 10), dtype=data.dtype,
                       compressor=codec)
    stored[:] = data
    np.testing.assert_array_equal(velk.read(path).voxels, data)
    with velk.SliceReader(path) as reader:  # out of order, across chunk layers
        np.testing.assert_array_equal(reader[18], data[18])
        np.testing.assert_array_equal(reader[5:12], data[5:12])


def test_missing_chunks_are_the_fill_value_and_nested_names_read(tmp_path):
    path = str(tmp_path / "sparse.zarr")
    stored = zarr.open(path, mode="w", shape=(10, 12, 14), chunks=(4, 5, 6), dtype="u2",
                       fill_value=7, dimension_separator="/")
    stored[0:4, 0:5, 0:6] = 3
    expected = np.full((10, 12, 14), 7, np.uint16)
    expected[0:4, 0:5, 0:6] = 3
    np.testing.assert_array_equal(velk.read(path).voxels, expected)


def ngff_group(path, data, scale, translation, unit):
    root = zarr.open_group(path, mode="w")
    root.create_dataset("0", data=data, chunks=(8, 16, 16))
    root.create_dataset("1", data=data[::2, ::2, ::2], chunks=(8, 16, 16))
    axes = [{"name": n, "type": "space", "unit": unit} for n in "zyx"]
    root.attrs["multiscales"] = [{
        "version": "0.4", "axes": axes,
        "datasets": [{"path": p, "coordinateTransformations": [
            {"type": "scale", "scale": [s * (1 + f) for s in scale]},
            {"type": "translation", "translation": [t + f for t in translation]}]}
            for p, f in (("0", 0), ("1", 1))]}]


def test_chunks_claimed_far_beyond_the_array_are_refused(tmp_path):
    # Every chunk is a decoding buffer: a header may not make a small array cost GiBs.
    folder = tmp_path / "lie.zarr"
    folder.mkdir()
    (folder / ".zarray").write_text(json.dumps({
        "zarr_format": 2, "shape": [2, 3, 4], "chunks": [4096, 4096, 64], "dtype": "<u2",
        "compressor": None, "fill_value": 0, "order": "C", "filters": None}))
    with pytest.raises(velk.FileError, match="chunks of 4096 x 4096 x 64"):
        velk.read(folder)


def test_levels_of_a_multiscales_group_with_their_geometry(tmp_path):
    pytest.importorskip("dask.array")
    import velk.dask

    data = voxels("uint16", (16, 20, 24))
    path = str(tmp_path / "image.ome.zarr")
    ngff_group(path, data, [2.0, 0.5, 0.25], [10.0, 20.0, 30.0], "micrometer")
    volume = velk.read(path)
    np.testing.assert_array_equal(volume.voxels, data)
    np.testing.assert_allclose(volume.voxel_size, (0.25e-3, 0.5e-3, 2e-3), rtol=1e-6)
    np.testing.assert_allclose(volume.origin, (0.03, 0.02, 0.01), rtol=1e-9)
    # Level 1: its own shape, and the scale and translation of its own dataset entry.
    coarse = velk.read(path, level=1)
    np.testing.assert_array_equal(coarse.voxels, data[::2, ::2, ::2])
    np.testing.assert_allclose(coarse.voxel_size, (0.5e-3, 1e-3, 4e-3), rtol=1e-6)
    np.testing.assert_allclose(coarse.origin, (0.031, 0.021, 0.011), rtol=1e-9)
    with velk.SliceReader(path, level=1) as reader:
        assert reader.shape == (8, 10, 12)
        np.testing.assert_array_equal(reader[3:6], data[6:12:2, ::2, ::2])
    array = velk.dask.read(path, chunks=(3, 10, 12), level=1)
    np.testing.assert_array_equal(array.compute(), data[::2, ::2, ::2])
    np.testing.assert_allclose(velk.dask.geometry_of(array)[0], coarse.voxel_size)
    with pytest.raises(velk.FileError, match="Level 2 .* outside 0..1"):
        velk.read(path, level=2)
    with pytest.raises(ValueError, match="level"):
        velk.read(path, level=-1)
    plain = str(tmp_path / "plain.nrrd")
    velk.write(plain, data)
    with pytest.raises(velk.FileError, match="one level"):
        velk.SliceReader(plain, level=1)


@pytest.mark.parametrize("compress", [False, True])
@pytest.mark.parametrize("dtype", ["uint8", "int8", "uint16", "int32", "float32", "float64"])
def test_zarr_reads_velks_files_with_ngff_metadata(compress, dtype, tmp_path):
    data = voxels(dtype, (70, 131, 9))  # a partial chunk along z and y
    path = str(tmp_path / "ours.ome.zarr")
    velk.write(path, data, voxel_size=(0.5, 0.25, 2.0), origin=(1.0, 2.0, 3.0),
               compress=compress)
    group = zarr.open_group(path, mode="r")
    np.testing.assert_array_equal(group["0"][:], data)
    assert (group["0"].compressor is not None) == compress
    multiscales = group.attrs["multiscales"]
    assert len(multiscales) == 1 and multiscales[0]["version"] == "0.4"
    assert [a["name"] for a in multiscales[0]["axes"]] == ["z", "y", "x"]
    assert all(a["type"] == "space" and a["unit"] == "millimeter"
               for a in multiscales[0]["axes"])
    (dataset,) = multiscales[0]["datasets"]
    transforms = dataset["coordinateTransformations"]
    assert [t["type"] for t in transforms] == ["scale", "translation"]  # one scale, first
    assert transforms[0]["scale"] == [2.0, 0.25, 0.5]
    assert transforms[1]["translation"] == [3.0, 2.0, 1.0]
    back = velk.read(path)
    np.testing.assert_array_equal(back.voxels, data)
    assert back.voxel_size == (0.5, 0.25, 2.0) and back.origin == (1.0, 2.0, 3.0)


# velk's codec, level and shuffle, and the numcodecs compressor zarr-python reads them as.
WRITTEN_CODECS = [
    (("raw", None, "byte"), None),
    (("zlib", 6, "byte"), numcodecs.Zlib(level=6)),
    (("blosc-lz4", None, "byte"), numcodecs.Blosc("lz4", 5, numcodecs.Blosc.SHUFFLE)),
    (("blosc-lz4", 1, "none"), numcodecs.Blosc("lz4", 1, numcodecs.Blosc.NOSHUFFLE)),
    (("blosc-zstd", 3, "bit"), numcodecs.Blosc("zstd", 3, numcodecs.Blosc.BITSHUFFLE)),
    (("blosc-lz4hc", 9, "byte"), numcodecs.Blosc("lz4hc", 9, numcodecs.Blosc.SHUFFLE)),
    (("blosc-zlib", 2, "bit"), numcodecs.Blosc("zlib", 2, numcodecs.Blosc.BITSHUFFLE)),
]


@pytest.mark.parametrize("ours, theirs", WRITTEN_CODECS, ids=lambda c: repr(c))
@pytest.mark.parametrize("dtype", ["uint8", "int16", "float64"])
def test_zarr_reads_every_codec_velk_writes(ours, theirs, dtype, tmp_path):
    codec, level, shuffle = ours
    data = voxels(dtype, (70, 131, 9))
    path = str(tmp_path / "c.ome.zarr")
    velk.write(path, data, codec=codec, level=level, shuffle=shuffle)
    stored = zarr.open_group(path, mode="r")["0"]
    assert stored.compressor == theirs
    np.testing.assert_array_equal(stored[:], data)
    np.testing.assert_array_equal(velk.read(path).voxels, data)


def test_codecs_are_refused_where_they_do_not_apply(tmp_path):
    data = voxels("uint8", (2, 3, 4))
    with pytest.raises(velk.FileError, match="OME-Zarr"):
        velk.write(str(tmp_path / "c.nrrd"), data, codec="zlib")
    with pytest.raises(ValueError, match="codec"):
        velk.write(str(tmp_path / "c.zarr"), data, codec="lz4")
    with pytest.raises(ValueError, match="level"):
        velk.write(str(tmp_path / "c.zarr"), data, codec="zlib", level=10)
    with pytest.raises(ValueError, match="shuffle"):
        velk.write(str(tmp_path / "c.zarr"), data, codec="blosc-lz4", shuffle="bits")
    assert os.listdir(tmp_path) == []


def test_writing_replaces_a_folder_only_when_finished(tmp_path):
    path = str(tmp_path / "v.zarr")
    velk.write(path, voxels("uint8", (3, 4, 5)))
    velk.write(path, voxels("uint16", (6, 4, 5)))
    assert velk.read(path).voxels.dtype == np.uint16
    with pytest.raises(TypeError):
        velk.write(path, np.zeros((2, 2, 2), np.complex64))
    assert sorted(os.listdir(tmp_path)) == ["v.zarr"]


def test_what_velk_cannot_follow_is_refused(tmp_path):
    path = str(tmp_path / "f.zarr")
    zarr.open(path, mode="w", shape=(4, 5, 6), chunks=(2, 2, 2), dtype="u1", order="F")[:] = 1
    with pytest.raises(velk.FileError, match="order"):
        velk.read(path)
    zarr.open(path, mode="w", shape=(2, 4, 5, 6), chunks=(1, 2, 2, 2), dtype="u1")
    with pytest.raises(velk.FileError, match="one 3-D volume"):
        velk.read(path)
    meta = json.load(open(os.path.join(path, ".zarray")))
    meta["shape"][0] = 1
    meta["compressor"] = {"id": "lzma"}
    json.dump(meta, open(os.path.join(path, ".zarray"), "w"))
    with pytest.raises(velk.FileError, match="lzma"):
        velk.read(path)
    (tmp_path / "empty.zarr").mkdir()
    with pytest.raises(FileNotFoundError):
        velk.read(tmp_path / "empty.zarr")


def test_dask_reads_an_ome_zarr(tmp_path):
    pytest.importorskip("dask.array")
    import velk.dask

    data = voxels("uint16", (20, 30, 25))
    path = str(tmp_path / "d.ome.zarr")
    velk.write(path, data, voxel_size=(0.5, 0.5, 1.0), compress=True)
    array = velk.dask.read(path, chunks=(7, 30, 25))
    np.testing.assert_array_equal(array.compute(), data)
    assert velk.dask.geometry_of(array)[0] == (0.5, 0.5, 1.0)
    # By default, slabs of whole layers of the stored chunks (zarr's own, here 6 deep).
    stored = str(tmp_path / "z.zarr")
    zarr.open(stored, mode="w", shape=data.shape, chunks=(6, 8, 8), dtype=data.dtype)[:] = data
    array = velk.dask.read(stored)
    assert array.chunks[0][0] % 6 == 0 and array.chunks[1:] == ((30,), (25,))
    np.testing.assert_array_equal(array.compute(), data)


def block_reference(data, mode):
    """Each voxel of the next level from its 2 x 2 x 2 block of `data` (cut at odd edges):
    the mean rounded half up, or the mode with ties to the block's first voxel."""
    out = np.empty([(n + 1) // 2 for n in data.shape], data.dtype)
    for z, y, x in np.ndindex(out.shape):
        block = data[2 * z:2 * z + 2, 2 * y:2 * y + 2, 2 * x:2 * x + 2].ravel()
        if mode:
            counts = [(block == v).sum() for v in block]
            out[z, y, x] = block[int(np.argmax(counts))]
        else:
            out[z, y, x] = np.floor(block.astype(np.float64).mean() + 0.5)
    return out


@pytest.mark.parametrize("pyramid, dtype, shape", [
    ("mean", "uint16", (129, 259, 255)),  # odd sizes: edge blocks cut
    ("mode", "uint8", (128, 256, 256)),
])
def test_pyramids_written_for_zarr_with_one_scale_a_level(pyramid, dtype, shape, tmp_path):
    rng = np.random.default_rng(3)
    data = rng.integers(0, 4 if pyramid == "mode" else 60000, size=shape).astype(dtype)
    path = str(tmp_path / "p.ome.zarr")
    velk.write(path, data, voxel_size=(0.5, 0.25, 2.0), origin=(1.0, 2.0, 3.0), compress=True,
               pyramid=pyramid)
    root = zarr.open_group(path, mode="r")
    datasets = root.attrs["multiscales"][0]["datasets"]
    assert [d["path"] for d in datasets] == ["0", "1", "2"]  # level 2 is below a chunk
    level = data
    for k, dataset in enumerate(datasets):
        transforms = dataset["coordinateTransformations"]
        assert [t["type"] for t in transforms] == ["scale", "translation"]
        f = 2 ** k
        np.testing.assert_allclose(transforms[0]["scale"], [2.0 * f, 0.25 * f, 0.5 * f])
        np.testing.assert_allclose(transforms[1]["translation"],
                                   [3 + (f - 1) * 1.0, 2 + (f - 1) * 0.125, 1 + (f - 1) * 0.25])
        if k:
            # The reference from the level below on a corner and the far edges.
            below = level
            level = np.asarray(root[dataset["path"]])
            assert level.shape == tuple((n + 1) // 2 for n in below.shape)
            for first in ((0, 0, 0), tuple(n - 4 for n in level.shape)):
                cut = tuple(slice(a, a + 4) for a in first)
                blocks = below[tuple(slice(2 * a, 2 * a + 8) for a in first)]
                np.testing.assert_array_equal(level[cut], block_reference(blocks, pyramid == "mode"))
        np.testing.assert_array_equal(velk.read(path, level=k).voxels, level)
    assert velk.read(path, level=2).voxel_size == (2.0, 1.0, 8.0)
    with pytest.raises(velk.FileError, match="OME-Zarr"):
        velk.write(str(tmp_path / "p.nrrd"), data[:2], pyramid="mean")
    with pytest.raises(ValueError, match="pyramid"):
        velk.write(path, data[:2], pyramid="median")

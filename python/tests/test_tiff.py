"""TIFF stacks against tifffile: velk reads what tifffile and tiffcp write, in every
layout, and tifffile reads what velk writes with its voxel size."""

import os
import shutil
import subprocess

import numpy as np
import pytest

import velk

tifffile = pytest.importorskip("tifffile")


def voxels(dtype, shape=(6, 23, 31), seed=4):
    rng = np.random.default_rng(seed)
    if np.dtype(dtype).kind == "f":
        return rng.standard_normal(shape).astype(dtype)
    info = np.iinfo(dtype)
    return rng.integers(info.min, info.max, size=shape, endpoint=True, dtype=dtype)


# What tifffile writes without imagecodecs: striped, tiled, BigTIFF, deflate with and
# without the predictor.
LAYOUTS = [
    {},
    {"rowsperstrip": 5},
    {"tile": (16, 16)},
    {"bigtiff": True, "tile": (32, 16)},
    {"compression": "zlib"},
    {"compression": "zlib", "predictor": True, "tile": (16, 32)},
]


@pytest.mark.parametrize("layout", LAYOUTS, ids=str)
@pytest.mark.parametrize("dtype", ["uint8", "int16", "uint16", "int32", "float32"])
def test_velk_reads_tifffiles_layouts(layout, dtype, tmp_path):
    if layout.get("predictor") and np.dtype(dtype).kind == "f":
        layout = dict(layout, predictor=False)  # float prediction needs imagecodecs
    data = voxels(dtype)
    path = tmp_path / "stack.tif"
    tifffile.imwrite(path, data, photometric="minisblack", **layout)
    np.testing.assert_array_equal(velk.read(path).voxels, data)
    with velk.SliceReader(path) as reader:
        np.testing.assert_array_equal(reader[2:5], data[2:5])


@pytest.mark.skipif(shutil.which("tiffcp") is None, reason="needs libtiff's tiffcp")
@pytest.mark.parametrize("compression", ["lzw", "lzw:2", "zstd", "packbits", "zip:2"])
def test_velk_reads_what_tifffile_cannot_here(compression, tmp_path):
    data = voxels("uint16")
    tifffile.imwrite(tmp_path / "plain.tif", data, photometric="minisblack")
    subprocess.run(["tiffcp", "-c", compression, "-t", "-w", "16", "-l", "16",
                    str(tmp_path / "plain.tif"), str(tmp_path / "packed.tif")], check=True)
    np.testing.assert_array_equal(velk.read(tmp_path / "packed.tif").voxels, data)


def test_pages_written_one_by_one_are_one_volume(tmp_path):
    data = voxels("uint16")
    with tifffile.TiffWriter(tmp_path / "pages.tif") as writer:
        for page in data:
            writer.write(page, contiguous=False)
    np.testing.assert_array_equal(velk.read(tmp_path / "pages.tif").voxels, data)


def test_folders_and_patterns_in_natural_order(tmp_path):
    data = voxels("uint8", (12, 5, 7))
    folder = tmp_path / "slices"
    folder.mkdir()
    for z in range(12):
        tifffile.imwrite(folder / f"slice_{z}.tiff", data[z])
    (folder / "readme.txt").write_text("not a slice")
    np.testing.assert_array_equal(velk.read(folder).voxels, data)
    np.testing.assert_array_equal(velk.read(str(folder / "slice_*.tiff")).voxels, data)
    with velk.SliceReader(folder) as reader:
        assert reader.shape == data.shape
        np.testing.assert_array_equal(reader[10], data[10])


def test_imagej_and_ome_voxel_sizes(tmp_path):
    data = voxels("uint16")
    tifffile.imwrite(tmp_path / "ij.tif", data, imagej=True, resolution=(1 / 0.5, 1 / 0.25),
                     metadata={"spacing": 3.0, "unit": "um"})
    np.testing.assert_allclose(velk.read(tmp_path / "ij.tif").voxel_size,
                               (0.5e-3, 0.25e-3, 3e-3), rtol=1e-6)
    tifffile.imwrite(tmp_path / "v.ome.tif", data,
                     metadata={"axes": "ZYX", "PhysicalSizeX": 0.65, "PhysicalSizeY": 0.65,
                               "PhysicalSizeZ": 2.0})
    volume = velk.read(tmp_path / "v.ome.tif")
    np.testing.assert_allclose(volume.voxel_size, (0.65e-3, 0.65e-3, 2e-3), rtol=1e-6)
    np.testing.assert_array_equal(volume.voxels, data)


@pytest.mark.parametrize("dtype", ["uint8", "int8", "uint16", "int16", "uint32", "int32",
                                   "float32", "float64"])
def test_tifffile_reads_velks_bigtiff_with_its_voxel_size(dtype, tmp_path):
    data = voxels(dtype)
    path = tmp_path / "ours.tif"
    velk.write(path, data, voxel_size=(0.5e-3, 0.4e-3, 2e-3))
    with tifffile.TiffFile(path) as tif:
        assert tif.is_bigtiff and tif.is_imagej and len(tif.pages) == data.shape[0]
        np.testing.assert_array_equal(tif.asarray(), data)
        meta = tif.imagej_metadata
        assert meta["unit"] == "micron"
        assert meta["spacing"] == pytest.approx(2.0)
        x = tif.pages[0].tags["XResolution"].value
        y = tif.pages[0].tags["YResolution"].value
        assert x[1] / x[0] == pytest.approx(0.5) and y[1] / y[0] == pytest.approx(0.4)
    back = velk.read(path)
    np.testing.assert_allclose(back.voxel_size, (0.5e-3, 0.4e-3, 2e-3), rtol=1e-6)
    np.testing.assert_array_equal(back.voxels, data)


def test_what_is_not_a_stack_is_refused(tmp_path):
    tifffile.imwrite(tmp_path / "rgb.tif", np.zeros((4, 5, 3), np.uint8), photometric="rgb")
    with pytest.raises(velk.FileError):
        velk.read(tmp_path / "rgb.tif")
    with pytest.raises(FileNotFoundError):
        velk.read(tmp_path / "missing.tif")
    (tmp_path / "empty").mkdir()
    with pytest.raises(FileNotFoundError):
        velk.read(tmp_path / "empty")


@pytest.mark.parametrize("later", [{"tile": (32, 32)}, {}, {"tile": (16, 16)}], ids=str)
def test_a_page_laid_out_otherwise_than_the_first_is_refused(later, tmp_path):
    # Pages of one file whose tiling differs from the first page's: refused when read,
    # never decoded past the first page's tile buffer.
    data = voxels("uint16", shape=(2, 40, 40))
    with tifffile.TiffWriter(tmp_path / "mixed.tif") as writer:
        writer.write(data[0], tile=(16, 16), contiguous=False)
        writer.write(data[1], contiguous=False, **later)
    if later == {"tile": (16, 16)}:
        np.testing.assert_array_equal(velk.read(tmp_path / "mixed.tif").voxels, data)
    else:
        with pytest.raises(velk.FileError):
            velk.read(tmp_path / "mixed.tif")


def test_dask_reads_a_tiff_stack(tmp_path):
    da = pytest.importorskip("dask.array")
    import velk.dask

    data = voxels("uint16", (10, 20, 16))
    tifffile.imwrite(tmp_path / "s.tif", data, compression="zlib", tile=(16, 16))
    array = velk.dask.read(tmp_path / "s.tif", chunks=(3, 20, 16))
    assert isinstance(array, da.Array)
    np.testing.assert_array_equal(array.compute(), data)

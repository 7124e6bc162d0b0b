"""Voxel sizes as every function takes them: voxel_size (x, y, z) or spacing (z, y, x),
refused when not positive and finite; the geometry velk.write takes, and a Volume written
whole."""

import math

import numpy as np
import pytest

import velk

BAD_SIZES = [(0, 1, 1), (1, -1, 1), (1, 1, math.nan), (math.inf, 1, 1), (1, 1e39, 1)]


def ball():
    z, y, x = np.mgrid[:9, :10, :11]
    return (((x - 5) / 4) ** 2 + ((y - 4.5) / 3) ** 2 + ((z - 4) / 2) ** 2 <= 1).astype(np.int32)


def area(got):
    return got["surface_area_mm2"][0]


# Each takes a voxel size the way its callers give it; `measure` reduces the result to a
# number that depends on the voxel sizes in every axis.
MEASURES = {
    "statistics": lambda labels, **size: area(velk.statistics(labels, surface=True, **size)),
    "label_surfaces": lambda labels, **size: float(
        velk.label_surfaces(labels, **size)[0].max(axis=0) @ [1, 10, 100]),
    "isosurface": lambda labels, **size: float(
        velk.isosurface(labels, 0.5, **size)[0].max(axis=0) @ [1, 10, 100]),
    "isosurface_bool": lambda labels, **size: float(
        velk.isosurface(labels.astype(bool), 0.5, **size)[0].max(axis=0) @ [1, 10, 100]),
}


@pytest.mark.parametrize("measure", MEASURES.values(), ids=MEASURES.keys())
def test_spacing_is_the_voxel_size_in_array_order(measure):
    labels = ball()
    expected = measure(labels, voxel_size=(0.5, 1, 2))
    assert measure(labels, spacing=(2, 1, 0.5)) == expected
    assert measure(labels, voxel_size=(2, 1, 0.5)) != expected
    with pytest.raises(TypeError, match="not both"):
        measure(labels, voxel_size=(1, 1, 1), spacing=(1, 1, 1))
    for bad in BAD_SIZES:
        with pytest.raises(ValueError, match="voxel_size must be positive and finite"):
            measure(labels, voxel_size=bad)
        with pytest.raises(ValueError, match="spacing must be positive and finite"):
            measure(labels, spacing=bad)


def test_dask_statistics_take_spacing_and_refuse_bad_sizes():
    da = pytest.importorskip("dask.array")
    import velk.dask

    labels = ball()
    chunks = da.from_array(labels, chunks=(4, 5, 6))
    expected = velk.statistics(labels, voxel_size=(0.5, 1, 2), surface=True)
    assert area(velk.dask.statistics(chunks, spacing=(2, 1, 0.5), surface=True)) == area(expected)
    with pytest.raises(ValueError, match="voxel_size"):
        velk.dask.statistics(chunks, voxel_size=(0, 1, 1))


@pytest.mark.parametrize("suffix", [".nii", ".nii.gz", ".nrrd", ".mha", ".ct"])
def test_write_refuses_sizes_and_directions_it_could_not_read_back(suffix, tmp_path):
    voxels = np.zeros((2, 3, 4), np.uint8)
    path = tmp_path / ("v" + suffix)
    for bad in BAD_SIZES:
        with pytest.raises(ValueError, match="voxel_size"):
            velk.write(path, voxels, voxel_size=bad)
    bad_directions = {"unit vector": 2 * np.eye(3), "unit vector ": np.zeros((3, 3)),
                      "finite": np.full((3, 3), math.nan),
                      "invertible": [[1, 1, 0], [0, 0, 0], [0, 0, 1]]}
    for message, direction in bad_directions.items():
        with pytest.raises(ValueError, match="direction.*" + message.strip()):
            velk.write(path, voxels, direction=direction)
    with pytest.raises(ValueError, match="origin"):
        velk.write(path, voxels, origin=(0, math.inf, 0))
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("suffix", [".nii", ".nii.gz", ".nrrd", ".mha"])
def test_volume_is_written_whole_with_its_geometry(suffix, tmp_path):
    a, b = 0.3, 0.2  # a direction whose columns are unit only to 1e-4: stored as unit
    rotation = np.array([[math.cos(a), -math.sin(a), 0], [math.sin(a), math.cos(a), 0],
                         [0, 0, 1]]) @ np.array([[1, 0, 0], [0, math.cos(b), -math.sin(b)],
                                                 [0, math.sin(b), math.cos(b)]])
    voxels = np.arange(24, dtype=np.int16).reshape(2, 3, 4)
    velk.write(tmp_path / ("a" + suffix), voxels, spacing=(3, 2, 0.5), origin=(1, 2, 3),
               direction=np.round(rotation, 4))
    first = velk.read(tmp_path / ("a" + suffix))
    assert first.spacing == (3.0, 2.0, 0.5)
    np.testing.assert_allclose(first.direction, rotation, atol=1e-4)
    np.testing.assert_allclose(np.linalg.norm(first.direction, axis=0), 1, atol=1e-6)
    velk.write(tmp_path / ("b" + suffix), first)
    second = velk.read(tmp_path / ("b" + suffix))
    np.testing.assert_array_equal(second.voxels, voxels)
    assert second.voxel_size == first.voxel_size and second.origin == first.origin
    np.testing.assert_allclose(second.direction, first.direction, atol=1e-6)
    velk.write(tmp_path / ("c" + suffix), first, spacing=(1, 1, 1))  # what is given wins
    third = velk.read(tmp_path / ("c" + suffix))
    assert third.voxel_size == (1.0, 1.0, 1.0) and third.origin == first.origin


def test_file_functions_take_spacing(tmp_path):
    voxels = np.ones((2, 3, 4), np.uint8)
    velk.write_ct(tmp_path / "v.ct", voxels, spacing=(3, 2, 1))
    assert velk.read_ct(tmp_path / "v.ct").voxel_size == (1.0, 2.0, 3.0)
    voxels.tofile(tmp_path / "v.raw")
    assert velk.read_raw(tmp_path / "v.raw", 4, 3, spacing=(3, 2, 1)).voxel_size == (1, 2, 3)
    with velk.RAWSliceReader(tmp_path / "v.raw", 4, 3, spacing=(3, 2, 1)) as reader:
        assert reader.voxel_size == (1.0, 2.0, 3.0)
    velk.label_file(tmp_path / "v.raw", tmp_path / "l.nii", dim_x=4, dim_y=3, spacing=(3, 2, 1))
    assert velk.read(tmp_path / "l.nii").voxel_size == (1.0, 2.0, 3.0)
    for call in (lambda: velk.write_ct(tmp_path / "w.ct", voxels, voxel_size=(0, 1, 1)),
                 lambda: velk.read_raw(tmp_path / "v.raw", 4, 3, spacing=(1, math.nan, 1)),
                 lambda: velk.CTSliceWriter(tmp_path / "w.ct", np.uint8, (2, 3, 4),
                                            voxel_size=(-1, 1, 1))):
        with pytest.raises(ValueError, match="positive and finite"):
            call()

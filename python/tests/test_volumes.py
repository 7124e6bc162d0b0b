"""velk.read and velk.write against nibabel: the same voxels and the same world
positions both ways, for every voxel type and byte order, .nii and .nii.gz."""

import os
import pickle

import numpy as np
import pytest

import velk

nib = pytest.importorskip("nibabel")

DTYPES = ["uint8", "int8", "uint16", "int16", "uint32", "int32", "float32", "float64"]
LPS_TO_RAS = np.diag([-1.0, -1.0, 1.0])


def oblique(flip):
    """An LPS direction rotated about two axes, the third axis flipped when `flip`."""
    a, b = 0.4, -0.25
    rz = np.array([[np.cos(a), -np.sin(a), 0], [np.sin(a), np.cos(a), 0], [0, 0, 1]])
    rx = np.array([[1, 0, 0], [0, np.cos(b), -np.sin(b)], [0, np.sin(b), np.cos(b)]])
    return rz @ rx @ np.diag([1.0, 1.0, -1.0 if flip else 1.0])


def ras_affine(direction, voxel_size, origin):
    """NIfTI's affine (RAS) of an LPS geometry."""
    affine = np.eye(4)
    affine[:3, :3] = LPS_TO_RAS @ np.asarray(direction) @ np.diag(voxel_size)
    affine[:3, 3] = LPS_TO_RAS @ np.asarray(origin)
    return affine


def corners(shape_xyz):
    """Voxel (0, 0, 0) and the far corner voxel, (i, j, k, 1)."""
    return np.array([[0, 0, 0, 1], [shape_xyz[0] - 1, shape_xyz[1] - 1, shape_xyz[2] - 1, 1]]).T


def volume_positions(volume):
    """RAS positions of the corner voxels of a velk Volume."""
    shape_xyz = volume.voxels.shape[::-1]
    return ras_affine(volume.direction, volume.voxel_size, volume.origin) @ corners(shape_xyz)


def ramp(dtype, shape, rng):
    info = np.iinfo(dtype) if np.dtype(dtype).kind in "iu" else None
    if info is None:
        return rng.standard_normal(shape).astype(dtype) * 1000
    return rng.integers(info.min, info.max, size=shape, endpoint=True, dtype=dtype)


@pytest.mark.parametrize("suffix", [".nii", ".nii.gz"])
@pytest.mark.parametrize("dtype", DTYPES)
def test_nibabel_reads_velks_files(dtype, suffix, tmp_path, rng):
    voxels = ramp(dtype, (4, 5, 6), rng)  # (z, y, x)
    direction, size, origin = oblique(flip=True), (0.5, 0.8, 2.5), (-20.0, 31.5, 7.25)
    path = tmp_path / ("v" + suffix)
    velk.write(path, voxels, voxel_size=size, origin=origin, direction=direction)
    image = nib.load(path)
    data = np.asarray(image.dataobj)
    assert data.dtype == np.dtype(dtype)
    np.testing.assert_array_equal(data, voxels.transpose(2, 1, 0))
    expected = ras_affine(direction, size, origin) @ corners(data.shape)
    np.testing.assert_allclose(image.affine @ corners(data.shape), expected, atol=1e-4)
    # The qform describes the same matrix as the sform, with the same code.
    header = image.header
    assert header["qform_code"] == header["sform_code"] == 1
    np.testing.assert_allclose(header.get_qform(), header.get_sform(), atol=1e-4)


@pytest.mark.parametrize("suffix", [".nii", ".nii.gz"])
@pytest.mark.parametrize("order", ["<", ">"])
@pytest.mark.parametrize("dtype", DTYPES)
def test_velk_reads_nibabels_files(dtype, order, suffix, tmp_path, rng):
    data = ramp(dtype, (6, 5, 4), rng)  # (x, y, z), as nibabel holds it
    affine = ras_affine(oblique(flip=False), (1.5, 0.5, 3.0), (10.0, -4.0, 22.0))
    header = nib.Nifti1Header(endianness=order)
    header.set_data_dtype(dtype)
    image = nib.Nifti1Image(data, affine, header)
    path = tmp_path / ("n" + suffix)
    nib.save(image, path)
    assert nib.load(path).header.endianness == order
    volume = velk.read(path)
    assert volume.voxels.dtype == np.dtype(dtype)
    np.testing.assert_array_equal(volume.voxels, data.transpose(2, 1, 0))
    np.testing.assert_allclose(volume_positions(volume), affine @ corners(data.shape), atol=1e-4)


@pytest.mark.parametrize("form", ["qform only", "flipped sform", "nifti2"])
def test_velk_reads_nibabels_geometries(form, tmp_path, rng):
    data = ramp("int16", (5, 4, 3), rng)
    affine = ras_affine(oblique(flip=True), (0.9, 0.9, 1.2), (3.0, 2.0, 1.0))
    if form == "nifti2":
        image = nib.Nifti2Image(data, affine)
    else:
        image = nib.Nifti1Image(data, affine)
    if form == "qform only":
        image.header.set_qform(affine, code=1)
        image.header.set_sform(np.eye(4) * 7, code=0)  # not to be used
    path = tmp_path / "g.nii"
    nib.save(image, path)
    volume = velk.read(path)
    np.testing.assert_array_equal(volume.voxels, data.transpose(2, 1, 0))
    expected = nib.load(path).affine @ corners(data.shape)
    np.testing.assert_allclose(volume_positions(volume), expected, atol=1e-4)


def test_large_compressed_volume_is_one_stream_for_nibabel(tmp_path, rng):
    # Several gzip members, compressed on many threads.
    voxels = rng.integers(-2000, 2000, size=(40, 256, 256), dtype=np.int16)
    velk.write(tmp_path / "big.nii.gz", voxels)
    np.testing.assert_array_equal(np.asarray(nib.load(tmp_path / "big.nii.gz").dataobj).T, voxels)
    np.testing.assert_array_equal(velk.read(tmp_path / "big.nii.gz").voxels, voxels)


def test_scaling_only_when_asked(tmp_path, rng):
    data = ramp("int16", (4, 3, 2), rng)
    image = nib.Nifti1Image(data, np.eye(4))
    image.header.set_slope_inter(0.5, -1024.0)
    nib.save(image, tmp_path / "s.nii")
    raw = velk.read(tmp_path / "s.nii")
    assert raw.voxels.dtype == np.int16
    np.testing.assert_array_equal(raw.voxels, data.T)
    scaled = velk.read(tmp_path / "s.nii", scale=True)
    assert scaled.voxels.dtype == np.float32
    np.testing.assert_allclose(scaled.voxels, nib.load(tmp_path / "s.nii").get_fdata().T)


def test_volume_keeps_its_two_fields(tmp_path):
    voxels = np.zeros((2, 3, 4), np.uint16)
    velk.write_ct(tmp_path / "v.ct", voxels, voxel_size=(1, 2, 3))
    read_voxels, size = velk.read_ct(tmp_path / "v.ct")  # unpacking as before
    assert size == (1.0, 2.0, 3.0)
    volume = velk.Volume(read_voxels, size)
    assert volume.origin == (0.0, 0.0, 0.0) and volume.direction[1] == (0.0, 1.0, 0.0)
    moved = velk.Volume(read_voxels, size, (1, 2, 3), oblique(False))
    again = pickle.loads(pickle.dumps(moved))
    assert again.origin == (1.0, 2.0, 3.0)
    np.testing.assert_allclose(again.direction, oblique(False))


def test_write_refuses_what_the_format_cannot_hold(tmp_path):
    voxels = np.zeros((2, 2, 2), np.int16)
    with pytest.raises(TypeError, match="int64"):
        velk.write(tmp_path / "v.nii", voxels.astype(np.int64))
    with pytest.raises(ValueError, match="3 x 3"):
        velk.write(tmp_path / "v.nii", voxels, direction=np.eye(2))
    with pytest.raises(velk.FileError, match="int16"):
        velk.write(tmp_path / "v.ct", voxels)
    with pytest.raises(velk.FileError, match="Unknown volume file format"):
        velk.write(tmp_path / "v.png", voxels)
    assert sorted(p.name for p in tmp_path.iterdir()) == []


def test_label_file_reads_and_writes_nifti(tmp_path, rng):
    voxels = (rng.random((6, 7, 8)) > 0.6).astype(np.uint8)
    direction = oblique(flip=True)
    velk.write(tmp_path / "mask.nii.gz", voxels, voxel_size=(1, 2, 3), direction=direction)
    n = velk.label_file(tmp_path / "mask.nii.gz", tmp_path / "labels.nii")
    labels, expected_n = velk.label(voxels)
    assert n == expected_n
    image = nib.load(tmp_path / "labels.nii")
    np.testing.assert_array_equal(np.asarray(image.dataobj).T, labels)
    np.testing.assert_allclose(image.affine[:3, :3], ras_affine(direction, (1, 2, 3), (0, 0, 0))[:3, :3],
                               atol=1e-5)


NIBABEL_DATA = os.path.join(os.path.dirname(nib.__file__), "tests", "data")


@pytest.mark.parametrize("name", ["functional.nii", "example4d.nii.gz", "example_nifti2.nii.gz"])
def test_series_volume_by_volume_against_nibabel(name):
    path = os.path.join(NIBABEL_DATA, name)
    if not os.path.exists(path):
        pytest.skip(f"nibabel ships no {name} here")
    image = nib.load(path)
    series = image.dataobj.get_unscaled()  # (x, y, z, t)
    assert velk.volume_count(path) == series.shape[3]
    with pytest.raises(velk.FileError, match="volume option"):
        velk.read(path)
    volumes = list(velk.iter_volumes(path))
    assert len(volumes) == series.shape[3]
    for k, volume in enumerate(volumes):
        np.testing.assert_array_equal(volume.voxels, series[..., k].T)
        np.testing.assert_allclose(volume.voxel_size, image.header.get_zooms()[:3], rtol=1e-6)
    last = series.shape[3] - 1
    with velk.SliceReader(path, volume=last) as reader:
        assert reader.volumes == series.shape[3]
        np.testing.assert_array_equal(reader[1:], series[..., 1:, last].T)
    with pytest.raises(velk.FileError, match="outside"):
        velk.read(path, volume=last + 1)
    with pytest.raises(ValueError):
        velk.read(path, volume=-1)


def test_files_of_one_volume_have_volume_zero(tmp_path):
    path = str(tmp_path / "one.nii")
    velk.write(path, np.arange(24, dtype=np.uint8).reshape(2, 3, 4))
    assert velk.volume_count(path) == 1
    np.testing.assert_array_equal(velk.read(path, volume=0).voxels, velk.read(path).voxels)
    with pytest.raises(velk.FileError, match="outside"):
        velk.read(path, volume=1)

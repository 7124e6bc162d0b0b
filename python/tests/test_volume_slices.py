"""velk.SliceReader and velk.volume_slices: slice by slice, the voxels and geometry that
velk.read gives, for every format and several voxel types."""

import gzip
import struct

import numpy as np
import pytest

import velk

# (suffix, dtype, compress): every format of volume files, compressed and not.
CASES = [
    (".nii", "int8", False),
    (".nii.gz", "float64", False),
    (".nrrd", "uint32", False),
    (".nrrd", "int16", True),
    (".nhdr", "float32", True),
    (".mha", "uint16", True),
    (".mhd", "int32", False),
    (".ct", "uint8", False),
]


def voxels_of(dtype, shape, rng):
    if np.dtype(dtype).kind == "f":
        return (rng.standard_normal(shape) * 1000).astype(dtype)
    info = np.iinfo(dtype)
    return rng.integers(info.min, info.max, size=shape, endpoint=True, dtype=dtype)


def rotation(angle):
    c, s = np.cos(angle), np.sin(angle)
    return [[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]]


@pytest.mark.parametrize("suffix, dtype, compress", CASES)
def test_slices_are_the_volume_velk_read_reads(suffix, dtype, compress, tmp_path, rng):
    voxels = voxels_of(dtype, (5, 6, 7), rng)
    path = tmp_path / ("v" + suffix)
    velk.write(path, voxels, voxel_size=(0.5, 0.75, 2.0), origin=(-3.0, 4.5, 10.0),
               direction=rotation(0.3), compress=compress)
    volume = velk.read(path)
    np.testing.assert_array_equal(volume.voxels, voxels)
    with velk.SliceReader(path) as reader:
        assert (reader.shape, reader.dtype, len(reader)) == ((5, 6, 7), np.dtype(dtype), 5)
        assert reader.voxel_size == volume.voxel_size
        assert (reader.origin, reader.direction) == (volume.origin, volume.direction)
        np.testing.assert_array_equal(np.stack([s for _, s in reader]), voxels)
        # Backwards: a compressed stream starts again for each slice.
        np.testing.assert_array_equal(np.stack([reader[z] for z in range(-1, -6, -1)]),
                                      voxels[::-1])
        with pytest.raises(velk.FileError) as outside:
            reader.read(5)
        assert outside.value.kind == "BadSlice"
        # Ranges, as numpy cuts them, read as blocks.
        assert reader.ndim == 3
        for key in [np.s_[1:4], np.s_[::2], np.s_[-2:], np.s_[3:1], np.s_[1:4, 2:5, ::3],
                    np.s_[2, 1:3], np.s_[..., 2], np.s_[()]]:
            np.testing.assert_array_equal(reader[key], voxels[key])
    assert reader.closed
    seen = [(z, s) for z, s in velk.volume_slices(path)]
    assert [z for z, _ in seen] == list(range(5))
    np.testing.assert_array_equal(np.stack([s for _, s in seen]), voxels)


@pytest.mark.parametrize("suffix", [".nii", ".nii.gz"])
def test_slices_of_other_byte_orders_come_in_host_order_unscaled(suffix, tmp_path, rng):
    nib = pytest.importorskip("nibabel")
    data = voxels_of("int16", (256, 192, 6), rng)  # (x, y, z), as nibabel holds it
    header = nib.Nifti1Header(endianness=">" if np.little_endian else "<")
    header.set_data_dtype(np.int16)
    image = nib.Nifti1Image(data, np.eye(4), header)
    image.header.set_slope_inter(0.5, -1024.0)
    path = tmp_path / ("n" + suffix)
    nib.save(image, path)
    with velk.SliceReader(path) as reader:
        assert reader.dtype == np.dtype("=i2")
        for z, plane in reader:
            np.testing.assert_array_equal(plane, data[:, :, z].T)


def test_truncated_and_lying_files_are_refused(tmp_path):
    path = tmp_path / "v.nii"
    velk.write(path, np.zeros((4, 64, 64), np.int16))
    whole = path.read_bytes()
    (tmp_path / "cut.nii").write_bytes(whole[:-100])
    lie = bytearray(whole)
    struct.pack_into("=4h", lie, 40, 3, 30000, 30000, 30000)  # dim: 54 TB of voxels
    (tmp_path / "lie.nii").write_bytes(bytes(lie))
    for name in ("cut.nii", "lie.nii"):
        with pytest.raises(velk.FileError) as refused:
            velk.SliceReader(tmp_path / name)
        assert refused.value.kind == "Truncated" and name in str(refused.value)
    # A compressed stream cannot be measured when it is opened: its end is found on reading.
    (tmp_path / "cut.nii.gz").write_bytes(gzip.compress(whole[:-100]))
    with pytest.raises(velk.FileError):
        list(velk.volume_slices(tmp_path / "cut.nii.gz"))


def test_dask_from_array_reads_a_slice_reader(tmp_path, rng):
    da = pytest.importorskip("dask.array")
    voxels = voxels_of("uint16", (9, 6, 7), rng)
    path = tmp_path / "v.nii"
    velk.write(path, voxels)
    with velk.SliceReader(path) as reader:
        array = da.from_array(reader, chunks=(4, 6, 7))
        assert (array.shape, array.dtype) == (voxels.shape, voxels.dtype)
        np.testing.assert_array_equal(array.compute(scheduler="threads"), voxels)

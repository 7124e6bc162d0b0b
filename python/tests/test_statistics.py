import math

import numpy as np
import pytest
from scipy import ndimage

import velk

skimage_measure = pytest.importorskip("skimage.measure")

SKIMAGE_COLUMNS = ("label", "area", "bbox", "centroid", "inertia_tensor",
                   "inertia_tensor_eigvals", "axis_major_length", "axis_minor_length",
                   "intensity_mean", "intensity_min", "intensity_max")


@pytest.mark.parametrize("shape,density", [((30, 40, 50), 0.3), ((3, 60, 70), 0.5),
                                           ((50, 1, 1), 0.6), ((12, 17, 9), 0.9)])
@pytest.mark.parametrize("dtype", [np.int32, np.uint16, np.int64])
def test_columns_as_skimage_regionprops_table(shape, density, dtype, rng):
    labels = skimage_measure.label(rng.random(shape) < density, connectivity=3).astype(dtype)
    intensity = rng.normal(size=shape).astype(np.float32)
    expected = skimage_measure.regionprops_table(labels, intensity_image=intensity,
                                                 properties=SKIMAGE_COLUMNS)
    got = velk.statistics(labels, intensity=intensity, moments=True, surface=True, threads=3)
    assert [k for k in got if k in expected] == list(expected)
    for name, column in expected.items():
        assert got[name].shape == column.shape
        np.testing.assert_allclose(got[name], column, rtol=1e-9, atol=1e-6, err_msg=name)
    np.testing.assert_allclose(got["intensity_std"],
                               ndimage.standard_deviation(intensity, labels, got["label"]), rtol=1e-9)
    assert got["touches_border"].dtype == np.bool_


def test_physical_columns_with_anisotropic_voxels(rng):
    labels, n = velk.label(rng.random((20, 30, 40)) < 0.2)
    got = velk.statistics(labels, voxel_size=(0.5, 1.0, 2.0), surface=True)
    index = np.arange(1, n + 1)
    np.testing.assert_array_equal(got["area"], ndimage.sum_labels(np.ones_like(labels), labels,
                                                                  index))
    np.testing.assert_allclose(got["volume_mm3"], got["area"] * 1.0)
    centres = np.array(ndimage.center_of_mass(np.ones_like(labels), labels, index))
    np.testing.assert_allclose(np.stack([got[f"centroid-{i}"] for i in range(3)], 1), centres)
    np.testing.assert_allclose(np.stack([got[f"centroid_mm-{i}"] for i in range(3)], 1),
                               centres * [2.0, 1.0, 0.5])
    boxes = ndimage.find_objects(labels)
    for i, box in enumerate(boxes):
        assert tuple(got[f"bbox-{a}"][i] for a in range(3)) == tuple(s.start for s in box)
        assert tuple(got[f"bbox-{a + 3}"][i] for a in range(3)) == tuple(s.stop for s in box)
        touches = any(s.start == 0 or s.stop == d for s, d in zip(box, labels.shape))
        assert got["touches_border"][i] == touches
    # Faces: each face between a label and anything else, weighted by its area (mm²).
    padded = np.pad(labels, 1)
    area = np.zeros(n + 1)
    for axis, face in zip(range(3), (0.5 * 1.0, 0.5 * 2.0, 1.0 * 2.0)):
        a = np.moveaxis(padded, axis, 0)
        low, high = a[:-1], a[1:]
        differ = low != high
        area += face * np.bincount(low[differ], minlength=n + 1)
        area += face * np.bincount(high[differ], minlength=n + 1)
    np.testing.assert_allclose(got["surface_area_mm2"], area[1:])


def test_empty_and_background_only_labels():
    got = velk.statistics(np.zeros((4, 5, 6), np.int32), surface=True, moments=True)
    assert all(len(column) == 0 for column in got.values())
    got = velk.statistics(np.array([[[0, 0, 2]]], np.uint8))
    np.testing.assert_array_equal(got["label"], [1, 2])
    np.testing.assert_array_equal(got["area"], [0, 1])
    assert math.isnan(got["centroid-0"][0])


def test_statistics_errors():
    with pytest.raises(ValueError, match="negative"):
        velk.statistics(np.array([[[-1, 2]]], np.int32))
    with pytest.raises(ValueError, match="negative"):
        velk.statistics(np.array([[[-1, 2]]], np.int64))
    with pytest.raises(ValueError, match="3-D"):
        velk.statistics(np.zeros((4, 4), np.int32))
    with pytest.raises(TypeError):
        velk.statistics(np.zeros((2, 2, 2), np.float32))
    with pytest.raises(ValueError, match="shape"):
        velk.statistics(np.ones((2, 2, 2), np.int32), intensity=np.ones((2, 2, 3)))
    with pytest.raises(ValueError, match="labels must be below 2147483647"):
        velk.statistics(np.full((2, 2, 2), 2**31 - 1, np.int64))
    with pytest.raises(MemoryError):  # the table alone would exceed the machine's memory
        velk.statistics(np.full((2, 2, 2), 2**31 - 2, np.int64), surface=True, moments=True,
                        intensity=np.zeros((2, 2, 2)))


def test_intensities_of_either_byte_order_and_nan_as_numpy():
    labels = np.array([[[1, 1, 2, 2, 3]]], np.int32)
    values = np.array([[[1.5, -2, np.nan, 4, 7]]])
    for dtype in (">f8", "<f8", ">f4", ">i2"):
        intensity = values.astype(dtype) if dtype[1] == "f" else np.array([[[1, -2, 5, 4, 7]]], dtype)
        got = velk.statistics(labels, intensity=intensity)
        for name, reduce in (("min", np.min), ("max", np.max), ("mean", np.mean)):
            expected = [reduce(intensity[labels == l].astype(float)) for l in (1, 2, 3)]
            np.testing.assert_array_equal(got["intensity_" + name], expected,
                                          err_msg=f"{dtype} {name}")


def assert_same_tables(got, expected):
    assert got.keys() == expected.keys()
    for name in expected:
        np.testing.assert_array_equal(got[name], expected[name], err_msg=name)


@pytest.mark.parametrize("suffix", [".ct", ".nii", ".mha"])
def test_statistics_of_label_files(suffix, tmp_path, rng):
    # label_file sums them as it writes, file_statistics reads them back: both are the
    # table of the labels in memory, with the input's voxel sizes.
    volume = (rng.random((20, 30, 40)) < 0.3).astype(np.uint8)
    velk.write_ct(tmp_path / "v.ct", volume, voxel_size=(0.5, 1.0, 2.0))
    output = tmp_path / ("labels" + suffix)
    result = velk.label_file(tmp_path / "v.ct", output, connectivity=6, counts=True,
                             surface=True, min_size=3)
    n, counts, written = result
    labels, k = velk.dust(volume.astype(bool), 3, connectivity=6)
    assert n == k
    expected = velk.statistics(labels, voxel_size=(0.5, 1.0, 2.0), surface=True)
    assert_same_tables(written, expected)
    np.testing.assert_array_equal(counts[1:], expected["area"])
    assert_same_tables(velk.file_statistics(output, n, surface=True), expected)
    assert_same_tables(velk.file_statistics(output, moments=True),
                       velk.statistics(labels, voxel_size=(0.5, 1.0, 2.0), moments=True))


def test_file_statistics_errors(tmp_path):
    velk.write_ct(tmp_path / "u16.ct", np.ones((2, 2, 2), np.uint16))
    velk.write_ct(tmp_path / "l.ct", np.array([[[0, 3]]], np.int32))
    with pytest.raises(ValueError, match="32-bit integers .* not uint16"):
        velk.file_statistics(tmp_path / "u16.ct")
    velk.write(tmp_path / "f.nii", np.ones((2, 2, 2), np.float32))
    with pytest.raises(ValueError, match="not float32"):
        velk.file_statistics(tmp_path / "f.nii")
    velk.write(tmp_path / "negative.nii", np.array([[[0, -3, 1]]], np.int32))
    for n in (None, 5):
        with pytest.raises(ValueError, match="negative"):
            velk.file_statistics(tmp_path / "negative.nii", n)
    with pytest.raises(ValueError, match="above the component count n"):
        velk.file_statistics(tmp_path / "l.ct", 2)
    with pytest.raises(FileNotFoundError):
        velk.file_statistics(tmp_path / "missing.nii")
    assert list(velk.file_statistics(tmp_path / "l.ct")["area"]) == [0, 0, 1]


@pytest.mark.parametrize("dtype", [np.uint8, np.int8, np.uint16, np.int16, np.int32, np.uint32,
                                   np.int64, np.uint64, np.float32, np.float64, np.bool_])
def test_threshold_as_numpy(dtype, rng):
    values = (rng.random((7, 11, 13)) * 200 - 50).astype(dtype)
    for lower, upper in [(10.5, 120), (-math.inf, 3), (0, 0), (5, 4), (math.nan, 1)]:
        expected = (values >= lower) & (values <= upper)
        mask = velk.threshold(values, lower, upper)
        assert mask.dtype == np.bool_
        np.testing.assert_array_equal(mask, expected)
    floats = np.array([np.nan, 1.0, np.inf])
    np.testing.assert_array_equal(velk.threshold(floats, -np.inf, np.inf), [False, True, True])


def test_threshold_compares_integer_bounds_exactly():
    wide = np.array([2**53, 2**53 + 1, 2**63 - 1, -(2**63)], np.int64)
    cases = [(wide, 2**53 + 1, math.inf), (wide, -math.inf, 2**53), (wide, 2**63 - 1, 2**70),
             (wide, -(2**80), -(2**63)), (wide, np.int64(2**53 + 1), 2**53 + 1),
             (wide, 2**53 + 0.5, 2**63), (wide, 3, 2), (wide, math.nan, 0),
             (np.array([0, 2**64 - 1, 2**64 - 2], np.uint64), 2**64 - 1, 2**64 - 1),
             (np.array([0, 255], np.uint8), 255, 2**64)]
    for values, lower, upper in cases:
        expected = [lower <= int(v) <= upper for v in values]
        np.testing.assert_array_equal(velk.threshold(values, lower, upper), expected,
                                      err_msg=f"{values.dtype} {lower} {upper}")
    with pytest.raises(TypeError, match="lower"):
        velk.threshold(wide, "1")


def test_threshold_of_any_shape_in_pieces(monkeypatch, rng):
    # An array that is not 3-D goes flat, in pieces of _PIECE voxels, as one of 2**31
    # voxels or more must: here pieces of 7.
    import velk._statistics

    monkeypatch.setattr(velk._statistics, "_PIECE", 7)
    for values in (rng.integers(0, 10, 50), rng.random((5, 11)) * 10,
                   rng.integers(0, 10, (2, 3, 2, 5)).astype(np.uint16)[:, ::2]):
        np.testing.assert_array_equal(velk.threshold(values, 2, 6.5),
                                      (values >= 2) & (values <= 6.5))


def test_dust_and_largest_k(rng):
    mask = rng.random((30, 40, 50)) < 0.25
    labels, n = velk.label(mask, 6)
    counts = np.bincount(labels.ravel(), minlength=n + 1)
    expected, k = velk.label(np.isin(labels, np.flatnonzero(counts >= 4)) & mask, 6)
    for source in (mask, labels, labels.astype(np.uint16)):
        got, kept = velk.dust(source, 4, connectivity=6)
        assert kept == k and got.dtype == np.int32
        np.testing.assert_array_equal(got, expected)
    np.testing.assert_array_equal(velk.label(mask, 6)[0], labels)  # the input is kept
    order = sorted(range(1, n + 1), key=lambda l: (-counts[l], l))[:3]
    got, kept = velk.largest_k(labels, 3)
    assert kept == 3
    expected, _ = velk.label(np.isin(labels, order), 6)
    np.testing.assert_array_equal(got, expected)
    with pytest.raises(ValueError):
        velk.largest_k(labels, -1)
    # A mask is filtered as it is labelled: the same as filtering its labels.
    for conn in (6, 26):
        mask_labels = velk.label(mask, conn)[0]
        for k in (0, 3, 10**6):
            for threads in (1, 4):
                got, kept = velk.largest_k(mask, k, connectivity=conn, threads=threads)
                want, want_kept = velk.largest_k(mask_labels, k)
                assert kept == want_kept and got.dtype == np.int32
                np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("chunks", [(7, 9, 11), (30, 40, 50), (5, 40, 13)])
def test_dask_statistics_are_the_whole_arrays(chunks, rng):
    da = pytest.importorskip("dask.array")
    import velk.dask

    labels, n = velk.label(rng.random((30, 40, 50)) < 0.3)
    expected = velk.statistics(labels, voxel_size=(0.5, 1, 2), surface=True, moments=True)
    got = velk.dask.statistics(da.from_array(labels, chunks=chunks), voxel_size=(0.5, 1, 2),
                               surface=True, moments=True)
    assert list(got) == list(expected)
    for name, column in expected.items():
        np.testing.assert_array_equal(got[name], column, err_msg=name)


@pytest.mark.parametrize("chunks", [((2, 0, 2), 3, 3), ((0, 4), 3, 3), ((4, 0), 3, 3),
                                    (4, (0, 1, 0, 2, 0), (3, 0))])
def test_dask_statistics_with_empty_chunks(chunks):
    da = pytest.importorskip("dask.array")
    import velk.dask

    labels = np.ones((4, 3, 3), np.int32)  # one column of label 1: surface 2*9 + 4*3*4
    got = velk.dask.statistics(da.from_array(labels, chunks=chunks), surface=True)
    assert got["surface_area_mm2"][0] == 66
    assert_same_tables(got, velk.statistics(labels, surface=True))


def test_label_with_statistics_gives_the_table_of_its_labels(rng):
    mask = rng.random((40, 30, 50)) < 0.3
    for threads in (1, 4):
        labels, n, table = velk.label(mask, 6, threads, statistics=True)
        expected_labels, expected_n = velk.label(mask, 6)
        assert n == expected_n
        np.testing.assert_array_equal(labels, expected_labels)
        expected = velk.statistics(labels)
        assert list(table) == list(expected)
        for name, column in expected.items():
            np.testing.assert_array_equal(table[name], column, err_msg=name)
    labels, n, table = velk.label(mask[0].astype(np.float32), statistics=True, dtype=np.int64)
    assert labels.dtype == np.int64 and len(table["area"]) == n
    with pytest.raises(TypeError):
        velk.label(mask, statistics=True, multilabel=True)


def test_dask_statistics_of_intensities(rng):
    da = pytest.importorskip("dask.array")
    import velk.dask

    labels, n = velk.label(rng.random((20, 24, 28)) < 0.3)
    labels[labels == 3] = 0  # a label without voxels
    for intensity in (rng.normal(size=labels.shape), rng.integers(-500, 500, labels.shape)):
        intensity[0, 0, :][labels[0, 0, :] > 0] = np.nan if intensity.dtype.kind == "f" else 7
        expected = velk.statistics(labels, intensity=intensity)
        got = velk.dask.statistics(da.from_array(labels, chunks=(7, 9, 11)),
                                   intensity=da.from_array(intensity, chunks=(5, 24, 28)))
        assert list(got) == list(expected)
        for name in ("intensity_min", "intensity_max"):
            np.testing.assert_array_equal(got[name], expected[name], err_msg=name)
        # The deviation of a label of equal values cancels to about 1e-9 in either.
        for name, atol in (("intensity_mean", 1e-12), ("intensity_std", 1e-6)):
            np.testing.assert_allclose(got[name], expected[name], rtol=1e-9, atol=atol,
                                       equal_nan=True, err_msg=name)
    with pytest.raises(ValueError, match="shape"):
        velk.dask.statistics(da.from_array(labels), intensity=np.zeros((2, 2, 2)))

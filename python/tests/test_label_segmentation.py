import numpy as np
import pytest
from skimage import measure

import velk


def random_segmentation(rng, shape, values, density, dtype):
    """Voxels of `values` distinct non-zero values at `density`, the rest 0; half of the
    voxels copy the one before them along the last axis, so that values touch in runs."""
    palette = rng.choice(np.arange(1, 2**15), size=values, replace=False)
    segmentation = np.where(rng.random(shape) < density, rng.choice(palette, size=shape), 0)
    copy = rng.random(shape) < 0.5
    copy[..., 0] = False
    flat, copies = segmentation.reshape(-1), copy.reshape(-1)
    for i in np.flatnonzero(copies):
        flat[i] = flat[i - 1]
    return segmentation.astype(dtype)


@pytest.mark.parametrize("rank", [1, 2, 3])
@pytest.mark.parametrize("values", [1, 3, 500])
@pytest.mark.parametrize("dtype", [np.uint8, np.int16, np.uint16, np.uint32, np.int32, np.int64])
def test_random_segmentations_give_skimages_labels(rank, values, dtype, rng):
    if np.iinfo(dtype).max < 2**15:
        values = min(values, 200)
    for shape, density in [((9, 23, 70), 0.4), ((20, 16, 17), 0.9)]:
        segmentation = random_segmentation(rng, shape, values, density, np.int64)
        if dtype == np.uint8:
            segmentation %= 256
        segmentation = segmentation.astype(dtype)
        expected = measure.label(segmentation, connectivity=rank, background=0)
        labels, n = velk.label(segmentation, rank, multilabel=True)
        assert labels.dtype == np.int32 and n == expected.max()
        np.testing.assert_array_equal(labels, expected)


@pytest.mark.parametrize("connectivity,rank", [(4, 1), (8, 2)])
def test_2d_segmentations_give_skimages_labels(connectivity, rank, rng):
    segmentation = random_segmentation(rng, (60, 90), 4, 0.7, np.uint16)
    labels, n = velk.label(segmentation, connectivity, multilabel=True)
    np.testing.assert_array_equal(labels, measure.label(segmentation, connectivity=rank))


def test_touching_values_stay_apart_and_the_default_stays_binary():
    segmentation = np.array([[[1, 1, 2, 2], [2, 2, 0, 3]]], dtype=np.uint32)
    labels, n = velk.label(segmentation, 26, multilabel=True)
    assert n == 3
    np.testing.assert_array_equal(labels, [[[1, 1, 2, 2], [2, 2, 0, 3]]])
    labels, n = velk.label(segmentation, 26)
    assert n == 1
    bools = segmentation > 0
    np.testing.assert_array_equal(velk.label(bools, 26, multilabel=True)[0], velk.label(bools, 26)[0])


def test_every_thread_count_gives_the_same_labels(rng):
    segmentation = random_segmentation(rng, (64, 80, 90), 6, 0.6, np.uint16)
    one, n = velk.label(segmentation, 26, threads=1, multilabel=True)
    for threads in (2, 7, 0):
        labels, m = velk.label(segmentation, 26, threads=threads, multilabel=True)
        assert m == n
        np.testing.assert_array_equal(labels, one)


def test_a_segmentation_must_hold_integers():
    with pytest.raises(TypeError, match="integers"):
        velk.label(np.ones((2, 2, 2), dtype=np.float32), 6, multilabel=True)


def test_label_file_labels_a_segmentation_file_as_in_memory(rng, tmp_path):
    segmentation = random_segmentation(rng, (12, 30, 41), 5, 0.7, np.uint16)
    velk.write_ct(tmp_path / "atlas.ct", segmentation)
    n = velk.label_file(tmp_path / "atlas.ct", tmp_path / "labels.ct", connectivity=6,
                        multilabel=True)
    expected, k = velk.label(segmentation, 6, multilabel=True)
    assert n == k
    np.testing.assert_array_equal(velk.read_ct(tmp_path / "labels.ct", dtype=np.int32)[0],
                                  expected)

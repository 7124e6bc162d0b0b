import threading

import numpy as np
import pytest
from scipy import ndimage

import velk

STRUCTURES = {
    6: ndimage.generate_binary_structure(3, 1),
    18: ndimage.generate_binary_structure(3, 2),
    26: ndimage.generate_binary_structure(3, 3),
}

# Symmetric, none of the standard three: x neighbours, one pair of edge diagonals and
# one pair of corners.
CUSTOM = np.zeros((3, 3, 3), dtype=bool)
CUSTOM[1, 1, 0] = CUSTOM[1, 1, 2] = True
CUSTOM[0, 0, 1] = CUSTOM[2, 2, 1] = True
CUSTOM[0, 2, 0] = CUSTOM[2, 0, 2] = True


def check_like_scipy(mask, connectivity):
    structure = CUSTOM if isinstance(connectivity, np.ndarray) else STRUCTURES[connectivity]
    expected, expected_n = ndimage.label(mask, structure=structure)
    labels, n = velk.label(mask, connectivity)
    assert n == expected_n
    assert labels.dtype == np.int32 and labels.shape == mask.shape
    np.testing.assert_array_equal(labels, expected)


@pytest.mark.parametrize("connectivity", [6, 18, 26, CUSTOM], ids=["6", "18", "26", "custom"])
@pytest.mark.parametrize("shape", [(1, 1, 1), (1, 1, 200), (200, 1, 1), (1, 150, 1),
                                   (3, 70, 1), (5, 2, 131), (17, 33, 65), (40, 50, 60)])
@pytest.mark.parametrize("density", [0.2, 0.5, 0.9])
def test_random_masks_give_scipys_labels(shape, connectivity, density, rng):
    check_like_scipy(rng.random(shape) < density, connectivity)


@pytest.mark.parametrize("connectivity", [6, 26])
def test_large_volume_gives_scipys_labels(connectivity, rng):
    # Big enough for the huge-page label buffer, long runs across many 64-voxel words
    # and several threads; every thread count gives the same labels.
    mask = rng.random((96, 256, 300)) < 0.6
    check_like_scipy(mask, connectivity)
    one, n = velk.label(mask, connectivity, threads=1)
    for threads in (3, 8):
        many, m = velk.label(mask, connectivity, threads=threads)
        assert m == n
        np.testing.assert_array_equal(many, one)


def test_numpy_integers_name_a_connectivity(rng):
    mask = rng.random((8, 9, 10)) < 0.5
    assert velk.label(mask, np.int64(6))[1] == velk.label(mask, 6)[1]
    assert velk.label(mask, np.uint8(18))[1] == velk.label(mask, 18)[1]


def test_empty_and_full_masks():
    for shape in [(0, 4, 4), (4, 0, 4), (3, 4, 0)]:
        labels, n = velk.label(np.zeros(shape, dtype=bool))
        assert n == 0 and labels.shape == shape and labels.dtype == np.int32
    labels, n = velk.label(np.zeros((4, 5, 6), dtype=np.uint8))
    assert n == 0 and not labels.any()
    labels, n = velk.label(np.ones((4, 5, 6), dtype=np.uint8), 6)
    assert n == 1 and (labels == 1).all()


@pytest.mark.parametrize("make", [
    lambda m: m.astype(np.uint8) * 7,                  # any non-zero byte is foreground
    lambda m: np.where(m, -3, 0).astype(np.int16),
    lambda m: np.where(m, np.nan, 0.0),                # NaN is non-zero
    lambda m: np.where(m, 0.25, 0.0).astype(np.float32),
    lambda m: np.asfortranarray(m),                    # not C-contiguous
    lambda m: np.ascontiguousarray(m.transpose(2, 1, 0)).transpose(2, 1, 0),
    lambda m: m[:, ::2, 1:],                           # a strided view
], ids=["uint8", "int16", "nan", "float32", "fortran", "transposed", "strided"])
def test_any_array_non_zero_is_foreground(make, rng):
    mask = rng.random((20, 30, 41)) < 0.4
    array = make(mask)
    expected, expected_n = ndimage.label(array != 0, structure=STRUCTURES[26])
    labels, n = velk.label(array)
    assert n == expected_n
    np.testing.assert_array_equal(labels, expected)


def test_labels_own_their_buffer(rng):
    mask = rng.random((10, 10, 10)) < 0.5
    labels, _ = velk.label(mask)
    mask[:] = False  # the labels are not a view of the mask
    assert labels.flags.owndata is False and labels.base is not None
    assert labels.flags.writeable
    labels[0, 0, 0] = 5  # and can be written


@pytest.mark.parametrize("connectivity, structure", [
    (4, ndimage.generate_binary_structure(2, 1)), (8, ndimage.generate_binary_structure(2, 2)),
    (1, ndimage.generate_binary_structure(2, 1)), (2, ndimage.generate_binary_structure(2, 2)),
    (None, np.ones((3, 3))), (np.array([[0, 0, 1], [1, 0, 1], [1, 0, 0]]), None),
], ids=["4", "8", "rank1", "rank2", "default", "antidiagonal"])
@pytest.mark.parametrize("shape", [(1, 1), (1, 300), (257, 1), (61, 130)])
def test_2d_masks_give_scipys_labels(connectivity, structure, shape, rng):
    mask = rng.random(shape) < 0.5
    reference = structure if structure is not None else connectivity
    expected, expected_n = ndimage.label(mask, structure=reference)
    labels, n = velk.label(mask, connectivity)
    assert n == expected_n and labels.shape == shape and labels.dtype == np.int32
    np.testing.assert_array_equal(labels, expected)


def test_scipys_and_skimages_spellings(rng):
    mask = rng.random((9, 10, 11)) < 0.5
    for structure, rank in [(CUSTOM, None), (STRUCTURES[6], 1), (STRUCTURES[18], 2),
                            (STRUCTURES[26], 3)]:
        expected = ndimage.label(mask, structure=structure)
        labels, n = velk.label(mask, structure=structure)
        assert n == expected[1]
        np.testing.assert_array_equal(labels, expected[0])
        if rank:
            np.testing.assert_array_equal(velk.label(mask, rank)[0], expected[0])
    # velk's default is every neighbour (26), as skimage's
    np.testing.assert_array_equal(velk.label(mask)[0], velk.label(mask, 26)[0])


@pytest.mark.parametrize("dtype", [np.int32, "uint32", np.dtype(np.int64)])
def test_label_dtype(dtype, rng):
    mask = rng.random((6, 7, 8)) < 0.5
    expected, expected_n = ndimage.label(mask, structure=STRUCTURES[26])
    labels, n = velk.label(mask, dtype=dtype)
    assert labels.dtype == np.dtype(dtype) and n == expected_n
    np.testing.assert_array_equal(labels, expected)


def test_a_dtype_too_small_for_the_count_is_refused():
    from velk._label import check_label_count

    check_label_count(2**31 - 1, np.dtype(np.int32))
    check_label_count(2**32 - 1, np.dtype(np.uint32))
    for n, dtype in [(2**31, np.int32), (2**32, np.uint32)]:
        with pytest.raises(OverflowError, match="int64"):
            check_label_count(n, np.dtype(dtype))


@pytest.mark.parametrize("call, error, text", [
    (lambda m: velk.label_file("a.ct", "b.ct", output="c.ct"), TypeError, "multiple values"),
    (lambda m: velk.label(m, output=m), TypeError, "unexpected keyword argument 'output'"),
    (lambda m: velk.label(m, 6, structure=STRUCTURES[6]), TypeError, "not both"),
    (lambda m: velk.label(m, dtype=np.uint16), TypeError, "dtype"),
    (lambda m: velk.label(m, dtype=np.float32), TypeError, "dtype"),
    (lambda m: velk.label(m, 2**70), ValueError, "connectivity"),
    (lambda m: velk.label(m, threads=2**40), OverflowError, "threads"),
    (lambda m: velk.label(m, threads="4"), TypeError, "threads"),
    (lambda m: velk.label(m, structure=np.ones((3, 3))), ValueError, "structure"),
    (lambda m: velk.label(m[0], 6), ValueError, "4, 8"),
    (lambda m: velk.label(m[0], structure=np.eye(3)[::-1] * [1, 1, 0]), ValueError,
     "structure must be symmetric"),
], ids=["label_file-twice", "output", "both", "uint16", "float", "huge", "threads-huge",
        "threads-str", "structure-2d", "6-on-2d", "asymmetric"])
def test_bad_keywords_raise_one_line(call, error, text):
    mask = np.ones((3, 3, 3), dtype=bool)
    with pytest.raises(error, match=text) as raised:
        call(mask)
    assert "\n" not in str(raised.value) and len(str(raised.value)) < 200


@pytest.mark.parametrize("mask, connectivity, error", [
    (np.ones((4, 4), dtype=bool), 26, ValueError),          # 2-D, a 3-D connectivity
    (np.ones((2, 2, 2, 2), dtype=bool), 26, ValueError),    # 4-D
    (np.ones((4, 4, 4), dtype=bool), 8, ValueError),
    (np.ones((4, 4, 4), dtype=bool), True, ValueError),
    (np.ones((4, 4, 4), dtype=bool), 26.0, ValueError),
    (np.ones((4, 4, 4), dtype=bool), np.ones((3, 3)), ValueError),
    (np.ones((4, 4, 4), dtype=bool), np.ones((3, 3, 5)), ValueError),
    (np.ones((4, 4, 4), dtype=bool), np.eye(27)[0].reshape(3, 3, 3), ValueError),  # asymmetric
], ids=["2d", "4d", "conn8", "bool", "float", "structure2d", "structure335", "asymmetric"])
def test_bad_arguments_raise_and_the_interpreter_goes_on(mask, connectivity, error):
    with pytest.raises(error):
        velk.label(mask, connectivity)
    assert velk.label(np.ones((2, 2, 2), dtype=bool))[1] == 1


def test_threads_label_at_the_same_time(rng):
    # The GIL is released while labelling: threads run side by side and agree.
    masks = [rng.random((32, 64, 64)) < 0.4 for _ in range(4)]
    expected = [ndimage.label(m, structure=STRUCTURES[26]) for m in masks]
    results = [None] * len(masks)

    def work(i):
        results[i] = velk.label(masks[i])

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(masks))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for (labels, n), (want, want_n) in zip(results, expected):
        assert n == want_n
        np.testing.assert_array_equal(labels, want)

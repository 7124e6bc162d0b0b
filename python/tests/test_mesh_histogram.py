import numpy as np
import pytest

import velk


@pytest.mark.parametrize("refinements", [0, 1, 3, 5])
def test_icosphere_is_a_closed_outward_sphere(refinements):
    centre = np.array([1.5, -2.0, 0.25], dtype=np.float32)
    vertices, triangles = velk.icosphere(tuple(centre), 3.0, refinements)
    assert vertices.dtype == np.float32 and triangles.dtype == np.uint32
    assert vertices.shape == (10 * 4 ** refinements + 2, 3)
    assert triangles.shape == (20 * 4 ** refinements, 3)
    np.testing.assert_allclose(np.linalg.norm(vertices - centre, axis=1), 3.0, rtol=1e-5)
    assert triangles.max() == len(vertices) - 1
    # Every edge bounds exactly two triangles, once in each direction.
    edges = np.concatenate([triangles[:, [0, 1]], triangles[:, [1, 2]], triangles[:, [2, 0]]])
    assert len(np.unique(edges, axis=0)) == len(edges)
    assert len(np.unique(np.sort(edges, axis=1), axis=0)) == len(edges) // 2
    a, b, c = (vertices[triangles[:, i]].astype(np.float64) for i in range(3))
    outward = np.einsum("ij,ij->i", np.cross(b - a, c - a), (a + b + c) / 3 - centre)
    assert (outward > 0).all()


def test_icosphere_arrays_outlive_each_other():
    vertices, triangles = velk.icosphere((0, 0, 0), 1.0, 2)
    del triangles
    copy = vertices.copy()
    np.testing.assert_array_equal(vertices, copy)
    assert vertices.flags.writeable


@pytest.mark.parametrize("centre, refinements", [((0, 0), 1), ((0, 0, 0, 0), 1),
                                                 ((0, 0, 0), -1), ((0, 0, 0), 14)])
def test_icosphere_refuses_bad_arguments(centre, refinements):
    with pytest.raises(ValueError):
        velk.icosphere(centre, 1.0, refinements)


def test_histogram_matches_numpy(rng):
    values = (rng.random(200_000) * 1000).astype(np.float32).reshape(400, 500)
    width = np.float32(7.5)
    bins, counts = velk.histogram(values, width)
    expected_bins, expected_counts = np.unique(
        np.trunc(values.astype(np.float64) / np.float64(width)).astype(np.uint32),
        return_counts=True)
    assert bins.dtype == np.uint32 and counts.dtype == np.uint32
    np.testing.assert_array_equal(bins, expected_bins)
    np.testing.assert_array_equal(counts, expected_counts)


@pytest.mark.parametrize("values, width, bins, counts", [
    ([], 1.0, [], []),
    ([0.5, 1.5, 1.75], 1.0, [0, 1], [1, 2]),
    ([-1.5], 1.0, [4294967295], [1]),            # truncated toward zero, taken unsigned
    ([-0.5], 1.0, [0], [1]),
    ([np.nan, 1e20, -1e20], 1.0, [2 ** 31], [3]),
    ([1.0, 2.0], 0.0, [2 ** 31], [2]),
    (np.arange(5, dtype=np.int64), 2.0, [0, 1, 2], [2, 2, 1]),  # converted to float32
])
def test_histogram_edge_values(values, width, bins, counts):
    got_bins, got_counts = velk.histogram(np.asarray(values, dtype=None), width)
    np.testing.assert_array_equal(got_bins, bins)
    np.testing.assert_array_equal(got_counts, counts)

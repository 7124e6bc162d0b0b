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


@pytest.mark.parametrize("scale, width", [(1000, 7.5), (1e6, 1.0), (1e12, 1e-3)],
                         ids=["dense", "wider-than-the-table", "beyond-32-bits"])
def test_histogram_matches_numpy(scale, width, rng):
    # Signed values (Hounsfield units) in few bins, and in more bins than values.
    values = (rng.standard_normal(200_000) * scale).astype(np.float32).reshape(400, 500)
    bins, counts = velk.histogram(values, width)
    expected_bins, expected_counts = np.unique(
        np.floor(values.astype(np.float64) / width).astype(np.int64), return_counts=True)
    assert bins.dtype == np.int64 and counts.dtype == np.int64
    np.testing.assert_array_equal(bins, expected_bins)
    np.testing.assert_array_equal(counts, expected_counts)


@pytest.mark.parametrize("values, width, bins, counts", [
    ([], 1.0, [], []),
    ([0.5, 1.5, 1.75], 1.0, [0, 1], [1, 2]),
    ([-150, -50, 50, 150], 100.0, [-2, -1, 0, 1], [1, 1, 1, 1]),
    ([-0.5, -1.0, -1.5], 1.0, [-2, -1], [1, 2]),
    ([3e38, -3e38], 1e20, [int(np.floor(np.float64(np.float32(v)) / 1e20)) for v in (-3e38, 3e38)],
     [1, 1]),                                    # far beyond 32 bits, in a sparse table
    (np.arange(5, dtype=np.int64), 2.0, [0, 1, 2], [2, 2, 1]),  # converted to float32
])
def test_histogram_edge_values(values, width, bins, counts):
    got_bins, got_counts = velk.histogram(np.asarray(values, dtype=None), width)
    np.testing.assert_array_equal(got_bins, bins)
    np.testing.assert_array_equal(got_counts, counts)


@pytest.mark.parametrize("values, width, error", [
    ([1.0], 0.0, ValueError), ([1.0], -1.0, ValueError), ([1.0], np.nan, ValueError),
    ([1.0], np.inf, ValueError), ([np.nan], 1.0, ValueError), ([1.0, -np.inf], 1.0, ValueError),
    ([3e38], 1e-30, ValueError), ([1.0], "1", TypeError),
])
def test_histogram_refuses_what_no_bin_holds(values, width, error):
    with pytest.raises(error):
        velk.histogram(np.asarray(values, dtype=np.float32), width)

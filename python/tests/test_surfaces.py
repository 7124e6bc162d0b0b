import math

import meshio
import numpy as np
import pytest
from skimage import measure

import velk


def ball(n=40, r=14.0, size=(1.0, 1.0, 1.0)):
    """f = r - distance (in voxels) from an off-grid centre, (z, y, x)."""
    z, y, x = np.mgrid[:n, :n, :n].astype(np.float64)
    c = (n - 1) / 2 + 0.21
    return (r - np.sqrt((x - c) ** 2 + (y - c) ** 2 + (z - c) ** 2)).astype(np.float32)


def volume_and_area(vertices, triangles):
    a, b, c = (vertices[triangles[:, k]].astype(np.float64) for k in range(3))
    cross = np.cross(b - a, c - a)
    return np.einsum("ij,ij->i", a, np.cross(b, c)).sum() / 6, np.linalg.norm(cross, axis=1).sum() / 2


def test_ball_matches_skimage_and_the_closed_forms():
    size = (0.5, 0.75, 1.25)  # x, y, z
    v = ball()
    # Scale the field per axis so that the level 0 is the same ellipsoid for both.
    vertices, triangles, normals = velk.isosurface(v, 0.0, voxel_size=size)
    assert vertices.dtype == np.float32 and triangles.dtype == np.uint32
    assert not vertices.flags.owndata and not triangles.flags.owndata  # the library's buffers
    assert np.allclose(np.linalg.norm(normals, axis=1), 1, atol=1e-5)
    verts, faces, _, _ = measure.marching_cubes(v, 0.0, spacing=size[::-1])
    # skimage's vertices are (z, y, x): reversed, they are velk's (x, y, z).
    assert np.allclose(verts[:, ::-1].min(0), vertices.min(0), atol=0.05)
    assert np.allclose(verts[:, ::-1].max(0), vertices.max(0), atol=0.05)
    ours = volume_and_area(vertices, triangles)
    theirs = volume_and_area(verts[:, ::-1], faces)  # wound outwards once reversed
    assert ours[0] == pytest.approx(theirs[0], rel=2e-3)
    assert ours[1] == pytest.approx(theirs[1], rel=2e-3)
    a, b, c = 14 * np.array(size)
    assert ours[0] == pytest.approx(4 / 3 * math.pi * a * b * c, rel=0.01)
    assert velk.mesh_defects(vertices, triangles) == dict.fromkeys(
        ["boundary_edges", "non_manifold_edges", "misoriented_edges", "degenerate_triangles",
         "coincident_vertices"], 0)


def test_integer_levels_equal_to_voxels_leave_no_holes(rng):
    v = rng.integers(0, 3, (20, 24, 28)).astype(np.int16)
    vertices, triangles, normals = velk.isosurface(v, 1, normals=False, closed=True, threads=3)
    assert normals is None
    assert all(n == 0 for n in velk.mesh_defects(vertices, triangles).values())


@pytest.mark.parametrize("suffix", [".ply", ".stl", ".obj"])
def test_mesh_files_read_back_with_meshio(tmp_path, suffix):
    vertices, triangles, normals = velk.isosurface(ball(24, 8.0), 0.0)
    path = tmp_path / ("mesh" + suffix)
    velk.save_mesh(path, vertices, triangles, normals)
    mesh = meshio.read(path)
    cells = np.concatenate([c.data for c in mesh.cells if c.type == "triangle"])
    assert len(cells) == len(triangles)
    if suffix == ".stl":  # STL repeats the corners of each triangle
        assert np.array_equal(mesh.points[cells], vertices[triangles])
    else:
        assert np.array_equal(mesh.points.astype(np.float32), vertices)
        assert np.array_equal(cells, triangles)
    if suffix == ".ply":
        again = velk.load_mesh(path)
        assert np.array_equal(again[0], vertices) and np.array_equal(again[2], normals)


def test_streamed_file_is_the_in_memory_mesh(tmp_path):
    v = (ball(30, 11.0) * 100).astype(np.uint16)
    velk.write_ct(tmp_path / "v.ct", v, voxel_size=(0.5, 1.0, 2.0))
    counts = velk.isosurface_file(tmp_path / "v.ct", 300, tmp_path / "s.ply")
    vertices, triangles, normals = velk.isosurface(v, 300, voxel_size=(0.5, 1.0, 2.0))
    streamed = velk.load_mesh(tmp_path / "s.ply")
    assert counts == (len(vertices), len(triangles))
    assert np.array_equal(streamed[0], vertices)
    assert np.array_equal(streamed[1], triangles)
    assert np.array_equal(streamed[2], normals)


def test_streamed_file_smoothed_and_decimated_by_slabs_stays_closed(tmp_path):
    v = (ball(30, 11.0) * 100).astype(np.uint16)
    velk.write_ct(tmp_path / "v.ct", v, voxel_size=(1.0, 1.0, 1.5))
    raw = velk.isosurface(v, 300, voxel_size=(1.0, 1.0, 1.5), closed=True)
    whole = velk.smooth_mesh(raw[0], raw[1], iterations=10)
    counts = velk.isosurface_file(tmp_path / "v.ct", 300, tmp_path / "one.ply", closed=True,
                                  smooth=10)
    assert counts == (len(raw[0]), len(raw[1]))
    assert np.array_equal(velk.load_mesh(tmp_path / "one.ply")[0], whole)
    counts = velk.isosurface_file(tmp_path / "v.ct", 300, tmp_path / "s.ply", closed=True,
                                  smooth=10, decimate=0.2, slab_vertices=2000)
    vertices, triangles = velk.load_mesh(tmp_path / "s.ply")[:2]
    assert counts == (len(vertices), len(triangles)) and len(triangles) < len(raw[1]) / 2
    assert not any(velk.mesh_defects(vertices, triangles).values())
    def euler(t):
        edges = np.unique(np.sort(np.concatenate([t[:, [0, 1]], t[:, [1, 2]], t[:, [2, 0]]]), 1),
                          axis=0)
        return len(np.unique(t)) - len(edges) + len(t)

    assert euler(triangles) == euler(raw[1])
    for bad in ({"smooth": -1}, {"decimate": 0}, {"slab_vertices": 0}):
        with pytest.raises(ValueError):
            velk.isosurface_file(tmp_path / "v.ct", 300, tmp_path / "x.ply", **bad)


def test_bad_arguments_raise():
    v = np.zeros((4, 4, 4), np.float32)
    with pytest.raises(ValueError, match="NaN"):
        velk.isosurface(v, float("nan"))
    with pytest.raises(ValueError, match="3-D"):
        velk.isosurface(v[0], 0.5)
    with pytest.raises(TypeError, match="dtype"):
        velk.isosurface(v.astype(np.complex64), 0.5)
    with pytest.raises(ValueError):
        velk.save_mesh("x.ply", np.zeros((3, 3)), np.array([[0, 1, 3]]))
    assert velk.isosurface(np.zeros((0, 4, 4), np.uint8), 0.5)[0].shape == (0, 3)

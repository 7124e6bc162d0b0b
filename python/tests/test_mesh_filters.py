"""velk.smooth_mesh and velk.decimate: volume, topology and shared label sheets kept."""

import numpy as np
import pytest

import velk


def ball(radius=12.0, n=32):
    z, y, x = np.mgrid[:n, :n, :n]
    c = n / 2 - 0.3
    inside = np.sqrt((x - c) ** 2 + (y - c) ** 2 + ((z - c) * 1.5) ** 2) < radius
    return velk.isosurface(inside.astype(np.uint8), 0.5, (1, 1, 1.5), normals=False, closed=True)[:2]


def euler(triangles):
    edges = np.sort(np.concatenate([triangles[:, [0, 1]], triangles[:, [1, 2]],
                                    triangles[:, [2, 0]]]), axis=1)
    return len(np.unique(triangles)) - len(np.unique(edges, axis=0)) + len(triangles)


def test_smooth_mesh_keeps_volume_and_connectivity():
    vertices, triangles = ball()
    smoothed = velk.smooth_mesh(vertices, triangles)
    assert smoothed.shape == vertices.shape and smoothed.dtype == np.float32

    def volume(v):
        a, b, c = v[triangles[:, 0]], v[triangles[:, 1]], v[triangles[:, 2]]
        return np.einsum("ij,ij->", a, np.cross(b, c)) / 6

    assert volume(smoothed) == pytest.approx(volume(vertices), rel=3e-3)
    assert not np.array_equal(smoothed, vertices)
    assert all(n == 0 for n in velk.mesh_defects(smoothed, triangles).values())
    assert np.array_equal(velk.smooth_mesh(vertices, triangles, threads=1),
                          velk.smooth_mesh(vertices, triangles, threads=4))
    sinc = velk.smooth_mesh(vertices, triangles, iterations=30, filter="windowed_sinc")
    assert volume(sinc) == pytest.approx(volume(vertices), rel=1e-2)


@pytest.mark.parametrize("kwargs, error", [
    ({"iterations": -1}, ValueError), ({"passband": 0}, ValueError),
    ({"passband": 2}, ValueError), ({"filter": "laplace"}, ValueError),
    ({"iterations": 1.5}, TypeError)])
def test_smooth_mesh_rejects(kwargs, error):
    vertices, triangles = ball(4, 12)
    with pytest.raises(error):
        velk.smooth_mesh(vertices, triangles, **kwargs)


def test_decimate_keeps_topology_and_labels():
    vertices, triangles = ball()
    v, t = velk.decimate(vertices, triangles, ratio=0.1)
    assert len(t) <= len(triangles) // 10
    assert all(n == 0 for n in velk.mesh_defects(v, t).values())
    assert euler(t) == euler(triangles) == 2
    v2, t2 = velk.decimate(vertices, triangles, max_error=0.3)
    assert len(triangles) // 10 < len(t2) < len(triangles)

    labels = np.zeros((20, 20, 24), np.uint32)
    labels[4:16, 4:16, 4:12] = 1
    labels[4:16, 4:16, 12:20] = 2
    vertices, triangles, faces = velk.label_surfaces(labels)
    smoothed = velk.smooth_mesh(vertices, triangles)
    v, t, f = velk.decimate(smoothed, triangles, target=len(triangles) // 4, face_labels=faces)
    assert len(f) == len(t) <= len(triangles) // 4
    for label in (1, 2):
        lv, lt = velk.extract_label(v, t, f, label)
        assert all(n == 0 for n in velk.mesh_defects(lv, lt).values())
        assert euler(lt) == 2


def test_locked_vertices_stay():
    vertices, triangles = ball()
    locked = vertices[:, 0] < vertices[:, 0].mean()
    smoothed = velk.smooth_mesh(vertices, triangles, locked=locked)
    assert np.array_equal(smoothed[locked], vertices[locked])
    assert not np.array_equal(smoothed[~locked], vertices[~locked])
    v, t = velk.decimate(vertices, triangles, ratio=0.1, locked=locked)
    assert {tuple(p) for p in vertices[locked]} <= {tuple(p) for p in v}
    assert len(t) < len(triangles) // 2
    with pytest.raises(ValueError):
        velk.decimate(vertices, triangles, ratio=0.1, locked=locked[1:])
    with pytest.raises(ValueError):
        velk.smooth_mesh(vertices, triangles, locked=locked[:, None])


@pytest.mark.parametrize("kwargs", [{}, {"ratio": 0}, {"ratio": 1.5}, {"max_error": -1},
                                    {"ratio": 0.5, "target": 3}])
def test_decimate_rejects(kwargs):
    vertices, triangles = ball(4, 12)
    with pytest.raises(ValueError):
        velk.decimate(vertices, triangles, **kwargs)

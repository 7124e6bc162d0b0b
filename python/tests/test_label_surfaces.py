import numpy as np
import pytest
from scipy import ndimage

import velk


def blobs(rng, shape=(30, 34, 38)):
    """Labels of smoothed noise: many components of irregular shape, some against the
    array's faces."""
    smooth = ndimage.gaussian_filter(rng.random(shape), 1.5)
    labels, n = velk.label(smooth > np.quantile(smooth, 0.6))
    return labels, n


def closed(triangles):
    """Every directed edge once and its reverse once."""
    t = triangles.astype(np.int64)
    edges = np.concatenate([t[:, [0, 1]], t[:, [1, 2]], t[:, [2, 0]]])
    keys = edges[:, 0] * (t.max() + 1) + edges[:, 1]
    back = edges[:, 1] * (t.max() + 1) + edges[:, 0]
    return len(np.unique(keys)) == len(keys) and np.array_equal(np.sort(keys), np.sort(back))


def volume(vertices, triangles):
    a, b, c = (vertices[triangles[:, i]].astype(np.float64) for i in range(3))
    return np.einsum("ij,ij->i", a, np.cross(b, c)).sum() / 6


def test_every_label_closed_and_wound_outward(rng):
    labels, n = blobs(rng)
    vertices, triangles, face_labels = velk.label_surfaces(labels, voxel_size=(0.5, 1, 2))
    assert vertices.dtype == np.float32 and vertices.shape[1] == 3
    assert triangles.dtype == np.uint32 and face_labels.dtype == np.uint32
    assert face_labels.shape == (len(triangles), 2)
    assert (face_labels[:, 0] > face_labels[:, 1]).all()
    # The library's buffers, not copies.
    assert not vertices.flags.owndata and not face_labels.flags.owndata
    assert set(np.unique(face_labels[:, 0])) == set(range(1, n + 1))
    for label in range(1, n + 1):
        v, t = velk.extract_label(vertices, triangles, face_labels, label)
        assert closed(t), label
        assert volume(v, t) > 0
    # The same arrays on one thread and on many; int64 labels read as uint32.
    one = velk.label_surfaces(labels.astype(np.int64), (0.5, 1, 2), threads=1)
    for a, b in zip(one, (vertices, triangles, face_labels)):
        np.testing.assert_array_equal(a, b)


def test_vertices_are_x_y_z_in_physical_units():
    labels = np.zeros((4, 5, 12), dtype=np.uint16)  # long along x
    labels[1:3, 1:4, 1:11] = 7
    vertices, _, face_labels = velk.label_surfaces(labels, voxel_size=(1, 2, 3))
    assert (face_labels == [7, 0]).all()
    np.testing.assert_allclose(vertices.min(axis=0), [0.5, 1, 1.5])
    np.testing.assert_allclose(vertices.max(axis=0), [10.5, 7, 7.5])


def test_empty_and_bad_labels():
    vertices, triangles, face_labels = velk.label_surfaces(np.zeros((3, 0, 2), np.int32))
    assert vertices.shape == (0, 3) and triangles.shape == (0, 3) and face_labels.shape == (0, 2)
    v, t = velk.extract_label(vertices, triangles, face_labels, 1)
    assert v.shape == (0, 3) and t.shape == (0, 3)
    with pytest.raises(ValueError):
        velk.label_surfaces(-np.ones((2, 2, 2), np.int32))
    with pytest.raises(TypeError):
        velk.label_surfaces(np.ones((2, 2, 2), np.float32))
    with pytest.raises(ValueError):
        velk.label_surfaces(np.ones((2, 2), np.int32))
    with pytest.raises(OverflowError):
        velk.label_surfaces(np.full((2, 2, 2), 2**32, np.int64))


def test_extract_label_refuses_bad_arrays():
    vertices = np.zeros((3, 3), np.float32)
    with pytest.raises(ValueError):
        velk.extract_label(vertices, [[0, 1, 3]], [[1, 0]], 1)
    with pytest.raises(ValueError):
        velk.extract_label(vertices, [[0, 1, 2]], [[1, 0], [1, 0]], 1)
    with pytest.raises(ValueError):
        velk.extract_label(vertices, [[0, 1, 2]], [[1, 0]], -1)
    with pytest.raises(TypeError, match="triangles must be an integer array"):
        velk.extract_label(vertices, [[0, 1, 2.7]], [[1, 0]], 1)
    with pytest.raises(TypeError, match="face_labels"):
        velk.extract_label(vertices, [[0, 1, 2]], [[1.0, 0]], 1)
    with pytest.raises(ValueError, match="triangles must hold"):
        velk.extract_label(vertices, [[0, -1, 2]], [[1, 0]], 1)
    v, t = velk.extract_label(vertices, [[0, 1, 2]], [[2, 1]], 1)
    np.testing.assert_array_equal(t, [[0, 2, 1]])


def test_face_labels_round_trip_through_ply(tmp_path, rng):
    # meshio's binary PLY reader takes the properties of an element as columns, not as
    # the interleaved rows of the format, so the file is read here with numpy from its
    # header, as the format defines it, and with velk.load_mesh.
    labels, _ = blobs(rng, (12, 14, 16))
    vertices, triangles, face_labels = velk.label_surfaces(labels)
    path = tmp_path / "labels.ply"
    velk.save_mesh(path, vertices, triangles, face_labels=face_labels)
    data = path.read_bytes()
    header, body = data.split(b"end_header\n", 1)
    assert b"property list uchar uint vertex_indices\nproperty uint label\n" \
           b"property uint other_label" in header
    points = np.frombuffer(body, "<f4", 3 * len(vertices)).reshape(-1, 3)
    faces = np.frombuffer(body[points.nbytes:], [("n", "u1"), ("v", "<u4", 3),
                                                 ("label", "<u4"), ("other", "<u4")])
    np.testing.assert_array_equal(points, vertices)
    assert (faces["n"] == 3).all()
    np.testing.assert_array_equal(faces["v"], triangles)
    np.testing.assert_array_equal(np.column_stack([faces["label"], faces["other"]]), face_labels)
    _, _, _, loaded = velk.load_mesh(path)
    np.testing.assert_array_equal(loaded, face_labels)
    with pytest.raises(ValueError):
        velk.save_mesh(path, vertices, triangles, face_labels=face_labels[:-1])


@pytest.mark.parametrize("target", ["folder", "labels.obj"])
def test_one_closed_mesh_per_label(target, tmp_path, rng):
    labels, n = blobs(rng, (12, 14, 16))
    labels[labels == 2] = 0  # a label without a surface gets no mesh
    vertices, triangles, face_labels = velk.label_surfaces(labels)
    written = velk.save_label_meshes(tmp_path / target, vertices, triangles, face_labels)
    present = sorted(set(np.unique(labels)) - {0})
    assert sorted(written) == present
    meshio = pytest.importorskip("meshio")
    groups = meshio.read(tmp_path / target).cells if target.endswith(".obj") else None
    for index, label in enumerate(present):
        v, t = velk.extract_label(vertices, triangles, face_labels, label)
        if groups is None:
            got_v, got_t, _, _ = velk.load_mesh(written[label])
            np.testing.assert_array_equal(got_v, v)
            np.testing.assert_array_equal(got_t, t)
            assert not any(velk.mesh_defects(got_v, got_t).values())
        else:  # the group's faces index the file's vertices: the label's triangles
            group = groups[index].data
            np.testing.assert_array_equal(vertices[group], v[t])
    with pytest.raises(TypeError, match="triangles"):
        velk.save_label_meshes(tmp_path / target, vertices, triangles.astype(float), face_labels)

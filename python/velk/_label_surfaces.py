"""The surfaces of every label of a label array (velk.label_surfaces), one label's
closed surface from them (velk.extract_label) and every label's as a mesh of its own
(velk.save_label_meshes), over the compiled velk._velk.label_surfaces."""

from __future__ import annotations

import operator
import os
import tempfile
from typing import Dict, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from . import _args, _velk

__all__ = ["label_surfaces", "extract_label", "save_label_meshes"]

def label_surfaces(
    labels: npt.ArrayLike,
    voxel_size: Optional[Sequence[float]] = None,
    threads: int = 0,
    *,
    spacing: Optional[Sequence[float]] = None,
) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The surfaces of every label of a label array, made together in one pass.

    The surface between two touching labels is one sheet, the same triangles for both;
    each label's surface is closed, every edge shared by exactly two of its triangles
    (velk.extract_label picks one). Every thread count gives the same arrays.

    Parameters
    ----------
    labels : array_like of int, shape (z, y, x)
        0 for background (velk.label's output, or any segmentation); outside the array
        counts as 0, so every label's surface is closed, also where it touches the array's
        faces.
    voxel_size : (float, float, float), optional
        The (x, y, z) size of a voxel, each positive and finite; (1, 1, 1) if None.
    threads : int, optional
        0 for every processor (or VELK_THREADS), else the threads to use.
    spacing : (float, float, float), optional
        The same sizes in the array's axis order (z, y, x), as scipy and skimage take
        them; give voxel_size or spacing, not both.

    Returns
    -------
    vertices : numpy.ndarray of float32, shape (V, 3)
        (x, y, z) in physical units (voxel index * voxel size); ``vertices[:, ::-1]`` is
        skimage's (z, y, x) order.
    triangles : numpy.ndarray of uint32, shape (T, 3)
        Vertex indices.
    face_labels : numpy.ndarray of uint32, shape (T, 2)
        The label each triangle bounds and the label on its other side, the larger first;
        the triangle's normal, by the right-hand rule, points from the first into the
        second.

    Raises
    ------
    TypeError
        Labels that are not integers, or both voxel_size and spacing.
    ValueError
        Labels that are not 3-D or are negative, or a voxel size that is not positive and
        finite.
    OverflowError
        Labels beyond 32 bits.

    See Also
    --------
    extract_label, isosurface, skimage.measure.marching_cubes

    Notes
    -----
    No copies: the arrays hold the library's buffers. The GIL is released while the
    surfaces are made.

    Examples
    --------
    >>> labels = np.zeros((3, 3, 4), np.int32)
    >>> labels[1, 1, 1], labels[1, 1, 2] = 1, 2
    >>> vertices, triangles, face_labels = velk.label_surfaces(labels)
    >>> sorted({tuple(int(l) for l in pair) for pair in face_labels})
    [(1, 0), (2, 0), (2, 1)]
    """
    threads = _args.integer(threads, "threads", 0)
    voxel_size = _args.voxel_size(voxel_size, spacing)
    return _velk.label_surfaces(_args.labels_uint32(labels, threads=threads)[0], voxel_size,
                                threads)


def extract_label(
    vertices: np.ndarray, triangles: np.ndarray, face_labels: np.ndarray, label: int
) -> Tuple[np.ndarray, np.ndarray]:
    """The closed surface of one label from velk.label_surfaces' arrays.

    Parameters
    ----------
    vertices, triangles, face_labels : numpy.ndarray
        velk.label_surfaces' result.
    label : int
        The label, 0 to 2**32 - 1.

    Returns
    -------
    vertices : numpy.ndarray of float32, shape (V, 3)
        The vertices that the label's triangles use, in their order in `vertices`.
    triangles : numpy.ndarray of uint32, shape (T, 3)
        The triangles that bound the label, wound counter-clockwise seen from outside it
        (those where it is the second face label turned). Empty arrays for a label without
        a surface.

    Raises
    ------
    ValueError
        Arrays of other shapes, negative indices or labels, triangles that index beyond
        the vertices, or a label out of range.
    TypeError
        A label that is not an integer, or triangles or face labels that are not integers
        (a float index would be truncated).

    See Also
    --------
    label_surfaces, save_mesh

    Notes
    -----
    The GIL is released while the surface is picked.

    Examples
    --------
    >>> labels = np.zeros((3, 3, 4), np.int32)
    >>> labels[1, 1, 1], labels[1, 1, 2] = 1, 2
    >>> v, t = velk.extract_label(*velk.label_surfaces(labels), 2)
    >>> len(t), velk.mesh_defects(v, t)["boundary_edges"]  # a closed cube
    (24, 0)
    """
    if isinstance(label, (bool, np.bool_)):
        raise TypeError("label must be an integer, not bool")
    label = operator.index(label)
    if not 0 <= label <= _args.UINT32_MAX:
        raise ValueError(f"label must be between 0 and {_args.UINT32_MAX}, not {label}")
    return _velk.extract_label(np.ascontiguousarray(vertices, dtype=np.float32),
                               _indices(triangles, "triangles"),
                               _indices(face_labels, "face_labels"), label)


def _indices(values, name):
    """`values` as a C-ordered uint32 array: TypeError unless they are integers (a float
    index would be truncated), ValueError for one outside 0..2**32 - 1."""
    array = np.asarray(values)
    if array.dtype.kind not in "iu":
        raise TypeError(f"{name} must be an integer array, not {array.dtype}")
    if array.size and (int(array.min()) < 0 or int(array.max()) > _args.UINT32_MAX):
        raise ValueError(f"{name} must hold values 0..{_args.UINT32_MAX}")
    return np.ascontiguousarray(array, dtype=np.uint32)


def _label_triangles(triangles, face_labels):
    """Every label's closed surface at once: (labels, triangles) sorted by label, each
    triangle wound outward from its label (flipped where the label is the second)."""
    triangles = np.asarray(triangles)
    face_labels = np.asarray(face_labels)
    both = np.concatenate((face_labels[:, 0], face_labels[:, 1]))
    wound = np.concatenate((triangles, triangles[:, ::-1]))
    kept = both != 0
    order = np.argsort(both[kept], kind="stable")
    return both[kept][order], wound[kept][order]


def save_label_meshes(
    path: "os.PathLike[str] | str",
    vertices: np.ndarray,
    triangles: np.ndarray,
    face_labels: np.ndarray,
    suffix: str = ".ply",
) -> Dict[int, str]:
    """Write one closed mesh per label from velk.label_surfaces' arrays.

    For tools that read one surface a file or a group, and not PLY face properties.

    Parameters
    ----------
    path : str or os.PathLike
        A name ending in .obj: one Wavefront OBJ file, the vertices once and a group
        ``g label_<l>`` of faces per label (1-based indices), each group the closed surface
        of label l wound outward; replaced only once complete. Any other name: a folder
        (made when missing) of one file ``label_<l><suffix>`` per label, each the label's
        own vertices and triangles, as velk.extract_label gives them.
    vertices, triangles, face_labels : numpy.ndarray
        velk.label_surfaces' (V, 3), (T, 3) and (T, 2) arrays.
    suffix : str, optional
        The folder's files: .ply (the default), .stl or .obj, as velk.save_mesh writes them.

    Returns
    -------
    dict of int to str
        The file written for each label that has a surface.

    Raises
    ------
    ValueError
        Arrays of other shapes, or indices beyond the vertices.
    TypeError
        Indices or labels that are not integers.
    velk.FileError
        A file that cannot be written.

    See Also
    --------
    label_surfaces, extract_label, save_mesh

    Notes
    -----
    What readers keep: velk.load_mesh reads the label/other_label face properties of the
    PLY that velk.save_mesh writes with face_labels; meshio 7.0 raises IndexError on those
    properties, and VTK's PLY reader drops them. Each file of the folder is a plain mesh
    without face properties, which those readers take whole. meshio 7.0 reads the OBJ file
    as one triangle cell block a group, in the groups' order, with the cell data
    "obj:group_ids"; a reader that ignores groups gets every label's faces in one mesh
    (the faces between two labels twice, once for each).

    Examples
    --------
    >>> labels = np.zeros((3, 3, 4), np.int32)
    >>> labels[1, 1, 1], labels[1, 1, 2] = 1, 2
    >>> velk.save_label_meshes("labels.obj", *velk.label_surfaces(labels))
    {1: 'labels.obj', 2: 'labels.obj'}
    >>> written = velk.save_label_meshes("meshes", *velk.label_surfaces(labels))
    >>> sorted(written.values())
    ['meshes/label_1.ply', 'meshes/label_2.ply']
    """
    vertices = np.ascontiguousarray(vertices, dtype=np.float32)
    triangles = _indices(triangles, "triangles")
    face_labels = _indices(face_labels, "face_labels")
    if vertices.ndim != 2 or vertices.shape[1] != 3:
        raise ValueError(f"vertices must be of shape (V, 3), not {vertices.shape}")
    if triangles.ndim != 2 or triangles.shape[1] != 3:
        raise ValueError(f"triangles must be of shape (T, 3), not {triangles.shape}")
    if face_labels.shape != (len(triangles), 2):
        raise ValueError(f"face_labels must be of shape ({len(triangles)}, 2), "
                         f"not {face_labels.shape}")
    if triangles.size and int(triangles.max()) >= len(vertices):
        raise ValueError("triangles index beyond the vertices")
    labels, wound = _label_triangles(triangles, face_labels)
    starts = np.flatnonzero(np.r_[True, labels[1:] != labels[:-1]]) if labels.size else []
    ends = list(starts[1:]) + [labels.size]
    target = os.fspath(path)
    if target.lower().endswith(".obj"):
        written = {int(labels[s]): target for s in starts}
        _write_groups(target, vertices, labels, wound, starts, ends)
        return written
    os.makedirs(target, exist_ok=True)
    written = {}
    for start, end in zip(starts, ends):
        label = int(labels[start])
        used, local = np.unique(wound[start:end], return_inverse=True)
        name = os.path.join(target, f"label_{label}{suffix}")
        _velk.save_mesh(name, vertices[used], local.reshape(-1, 3).astype(np.uint32), None, None)
        written[label] = name
    return written


def _write_groups(path, vertices, labels, wound, starts, ends):
    """The OBJ file of save_label_meshes, under a temporary name renamed over `path`."""
    folder = os.path.dirname(os.path.abspath(path))
    handle, temporary = tempfile.mkstemp(prefix=".velk-", suffix=".obj", dir=folder)
    try:
        with os.fdopen(handle, "w") as out:
            np.savetxt(out, vertices, fmt="v %.9g %.9g %.9g")
            for start, end in zip(starts, ends):
                out.write(f"g label_{int(labels[start])}\n")
                np.savetxt(out, wound[start:end].astype(np.int64) + 1, fmt="f %d %d %d")
        os.replace(temporary, path)
    except BaseException:
        if os.path.exists(temporary):
            os.unlink(temporary)
        raise

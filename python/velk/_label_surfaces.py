"""The surfaces of every label of a label array (velk.label_surfaces) and one label's
closed surface from them (velk.extract_label), over the compiled
velk._velk.label_surfaces."""

from __future__ import annotations

import operator
from typing import Sequence, Tuple

import numpy as np
import numpy.typing as npt

from . import _args, _velk

__all__ = ["label_surfaces", "extract_label"]

def label_surfaces(
    labels: npt.ArrayLike,
    voxel_size: Sequence[float] = (1, 1, 1),
    threads: int = 0,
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
        The (x, y, z) size of a voxel.
    threads : int, optional
        0 for every processor (or VELK_THREADS), else the threads to use.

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
        Labels that are not integers.
    ValueError
        Labels that are not 3-D or are negative.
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
    voxel_size = _args.triple(voxel_size, "voxel_size")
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
        Arrays of other shapes, triangles that index beyond the vertices, or a label out of
        range.
    TypeError
        A label that is not an integer.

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
                               np.ascontiguousarray(triangles, dtype=np.uint32),
                               np.ascontiguousarray(face_labels, dtype=np.uint32), label)

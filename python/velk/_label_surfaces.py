"""The surfaces of every label of a label array (velk.label_surfaces) and one label's
closed surface from them (velk.extract_label), over the compiled
velk._velk.label_surfaces."""

from __future__ import annotations

import operator
from typing import Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from . import _args, _velk

__all__ = ["label_surfaces", "extract_label"]

def label_surfaces(
    labels: npt.ArrayLike,
    voxel_size: Optional[Sequence[float]] = None,
    threads: int = 0,
    *,
    spacing: Optional[Sequence[float]] = None,
) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The surfaces of every label of a label array, made together in one pass.

    labels      integer array (z, y, x), 0 for background (velk.label's output, or any
                segmentation); outside the array counts as 0, so every label's surface is
                closed, also where it touches the array's faces
    voxel_size  (x, y, z) size of a voxel; (1, 1, 1) if None
    spacing     the same sizes in the array's axis order (z, y, x), as scipy and skimage
                take them: give voxel_size or spacing, not both
    threads     threads to use; 0: every processor (or VELK_THREADS)

    Returns (vertices, triangles, face_labels):
      vertices     (V, 3) float32, (x, y, z) in physical units (voxel index * voxel size)
      triangles    (T, 3) uint32 vertex indices
      face_labels  (T, 2) uint32: the label each triangle bounds and the label on its
                   other side, the larger first; the triangle's normal, by the right-hand
                   rule, points from the first into the second
    No copies: the arrays hold the library's buffers. The surface between two touching
    labels is one sheet, the same triangles for both; each label's surface is closed,
    every edge shared by exactly two of its triangles (velk.extract_label picks one).
    Every thread count gives the same arrays.

    Vertices are (x, y, z), where skimage.measure.marching_cubes gives (z, y, x):
    vertices[:, ::-1] is skimage's order.

    Raises TypeError for labels that are not integers or for both voxel_size and
    spacing, ValueError for labels that are not 3-D or are negative or a voxel size that
    is not positive and finite, OverflowError for labels beyond 32 bits. The GIL is released
    while the surfaces are made.
    """
    threads = _args.integer(threads, "threads", 0)
    voxel_size = _args.voxel_size(voxel_size, spacing)
    return _velk.label_surfaces(_args.labels_uint32(labels, threads=threads)[0], voxel_size,
                                threads)


def extract_label(
    vertices: np.ndarray, triangles: np.ndarray, face_labels: np.ndarray, label: int
) -> Tuple[np.ndarray, np.ndarray]:
    """The closed surface of one label from velk.label_surfaces' arrays.

    Returns (vertices, triangles): the vertices that the label's triangles use, in their
    order in `vertices`, and the triangles that bound the label, wound counter-clockwise
    seen from outside it (those where the label is the second face label turned). Empty
    arrays for a label without a surface. Raises TypeError for triangles or face labels
    that are not integers, ValueError for arrays of other shapes, negative indices or
    labels, or triangles that index beyond the vertices. The GIL is released while the
    surface is picked.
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

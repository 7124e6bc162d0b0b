"""Distance transforms (velk.distance_transform), hole filling (velk.fill_holes) and
morphology of masks (velk.dilate, velk.erode, velk.opening, velk.closing) and of label
images (velk.expand_labels, velk.erode_labels), in millimetres."""

from typing import Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import _args, _velk


def _values(array, name):
    """`array` as a C-contiguous 3-D array of bools or integers (read by width)."""
    values = np.asarray(array)
    if values.dtype.kind not in "biu":
        raise TypeError(f"{name} must be a bool or integer array, not {values.dtype}")
    if values.ndim != 3:
        raise ValueError(f"{name} must be a 3-D array (z, y, x), not {values.ndim}-D")
    if not values.dtype.isnative:
        values = values.astype(values.dtype.newbyteorder("="))
    return np.ascontiguousarray(values)


def _mask(mask):
    """`mask` as a C-contiguous 3-D array of one byte a voxel, non-zero for foreground."""
    values = _values(mask, "mask")
    if values.dtype.itemsize != 1:
        values = values != 0
    return values.view(np.uint8)


def _voxel_size(voxel_size):
    size = _args.triple(voxel_size, "voxel_size")
    if not all(0 < v < float("inf") for v in size):
        raise ValueError(f"voxel_size must be three positive numbers, not {size}")
    return size


def _radius(radius, name):
    r = _args.real(radius, name)
    if not 0 <= r < float("inf"):
        raise ValueError(f"{name} must be a number of mm, 0 or more, not {r}")
    return r


def distance_transform(
    mask_or_labels: npt.ArrayLike,
    voxel_size: Tuple[float, float, float] = (1.0, 1.0, 1.0),
    signed: bool = False,
    return_nearest: bool = False,
    dtype: npt.DTypeLike = np.float32,
    squared: bool = False,
    faces_background: bool = False,
    threads: int = 0,
) -> Union[np.ndarray, Tuple[np.ndarray, np.ndarray]]:
    """The exact Euclidean distance transform of a mask or a label image, in mm.

    Parameters
    ----------
    mask_or_labels : (z, y, x) array of bools or integers
        A mask (non-zero: foreground) or labels (each non-zero value its own region).
    voxel_size : (x, y, z) floats
        Voxel sizes in mm, in velk's (x, y, z) order (scipy's `sampling` is (z, y, x)).
    signed : bool
        Negative inside: minus the distance to the nearest voxel of another value inside
        a label, the distance to the nearest label in the background.
    return_nearest : bool
        Also return the nearest object of every voxel: the label of the nearest non-zero
        voxel for an integer array, the flat index (z * ny + y) * nx + x of that voxel
        (int64, -1 where there is none) for a bool array. The distance is then the
        distance to the nearest non-zero voxel (0 on those), unless `signed`.
    dtype : float32 or float64
    squared : bool
        Squared distances (mm²).
    faces_background : bool
        The outside of the volume as background, one voxel beyond each face.
    threads : int
        0: every processor; the GIL is released. Every thread count gives the same result.

    Returns
    -------
    distance : (z, y, x) array of `dtype`; +inf where nothing is there to measure to
    nearest : (z, y, x) array, with return_nearest

    Without `signed` or `return_nearest`: the distance of each non-zero voxel to the
    nearest voxel of another value, background included, 0 on the background: for a
    mask, scipy.ndimage.distance_transform_edt(mask, sampling=voxel_size[::-1]). With
    return_nearest, scipy's distance_transform_edt(mask == 0, return_indices=True).
    Raises TypeError for a dtype other than bool or integer (or float32/float64 as
    `dtype`), ValueError for an array that is not 3-D or a voxel size that is not positive.

    >>> m = np.zeros((1, 1, 5), bool); m[0, 0, 1:4] = True
    >>> velk.distance_transform(m)[0, 0].tolist()
    [0.0, 1.0, 2.0, 1.0, 0.0]
    """
    values = _values(mask_or_labels, "mask_or_labels")
    out = np.dtype(dtype)
    if out not in (np.dtype(np.float32), np.dtype(np.float64)):
        raise TypeError(f"dtype must be float32 or float64, not {out}")
    size = _voxel_size(voxel_size)
    threads = _args.integer(threads, "threads")
    index = values.dtype.kind == "b"
    if index:
        values = values.view(np.uint8)
    wide = out == np.dtype(np.float64)
    kind = 1 if signed else 2 if return_nearest else 0
    distance, nearest = _velk.distance_transform(
        values, size, kind, bool(squared), bool(faces_background), wide, index, threads
    )
    if not return_nearest:
        return distance
    if signed:
        _, nearest = _velk.distance_transform(values, size, 2, True, False, False, index, threads)
    return distance, nearest


def fill_holes(
    mask_or_labels: npt.ArrayLike, slices: bool = False, multilabel: Optional[bool] = None
) -> np.ndarray:
    """Holes filled: background voxels that no path of background joins to a face.

    A mask's holes become True: scipy.ndimage.binary_fill_holes(mask) (6-connected
    background), or with `slices` each (y, x) slice on its own (4-connected, to its
    edges), as binary_fill_holes of every slice. A label image (integers, or
    multilabel=True) fills each label's holes with that label: a component of background
    that touches no face and borders one label only takes it; a cavity between two labels
    stays 0, so no fill crosses another label. Returns a bool array for a mask, labels of
    the input's dtype for labels. On one thread.

    >>> m = np.ones((3, 3, 3), bool); m[1, 1, 1] = False
    >>> bool(velk.fill_holes(m)[1, 1, 1])
    True
    """
    values = _values(mask_or_labels, "mask_or_labels")
    if multilabel is None:
        multilabel = values.dtype.kind != "b"
    if not multilabel:
        values = _mask(values)
    return _velk.fill_holes(values, bool(multilabel), bool(slices))


def _morphology(op, mask, radius, steps, connectivity, voxel_size, threads):
    values = _mask(mask)
    threads = _args.integer(threads, "threads")
    if (radius is None) == (steps is None):
        raise TypeError("give either radius (mm) or steps")
    if steps is not None:
        steps = _args.integer(steps, "steps", 0)
        connectivity = _args.integer(connectivity, "connectivity")
        if connectivity not in (6, 18, 26):
            raise ValueError(f"connectivity must be 6, 18 or 26, not {connectivity}")
        return _velk.steps(op, values, connectivity, steps, threads)
    return _velk.ball(op, values, _radius(radius, "radius"), _voxel_size(voxel_size), threads)


_MORPHOLOGY_DOC = """{what} of a mask by a ball of `radius` mm, or by `steps` steps of a
    neighbourhood.

    The ball on voxels of sizes `voxel_size` (x, y, z) is the ellipsoid of offsets within
    radius * (1 + 1e-6) mm (voxels at exactly r count); the operation thresholds an exact
    distance transform, so its time does not grow with the radius. With `steps`, the
    6-, 18- or 26-neighbourhood (`connectivity`) applied `steps` times. Erosion treats
    the outside of the volume as foreground (scipy's border_value=1, as skimage's
    binary_erosion); dilation as background. Returns a bool array; the GIL is
    released, `threads` 0 is every processor. Raises TypeError for neither or both of
    radius and steps, ValueError for a negative radius, a connectivity other than 6, 18
    or 26, or an array that is not 3-D.

    Counterpart: {peer}
    """


def _mask_operation(op, what, peer):
    """The public function of mask operation `op`, with its docstring."""

    def operation(
        mask: npt.ArrayLike,
        radius: Optional[float] = None,
        voxel_size: Tuple[float, float, float] = (1.0, 1.0, 1.0),
        steps: Optional[int] = None,
        connectivity: int = 26,
        threads: int = 0,
    ) -> np.ndarray:
        return _morphology(op, mask, radius, steps, connectivity, voxel_size, threads)

    operation.__name__ = operation.__qualname__ = op
    operation.__doc__ = _MORPHOLOGY_DOC.format(what=what, peer=peer)
    return operation


dilate = _mask_operation(
    "dilate",
    "Dilation",
    "scipy.ndimage.binary_dilation(mask, structure) with that ball or "
    "generate_binary_structure(3, c) and iterations=steps.",
)
erode = _mask_operation(
    "erode",
    "Erosion",
    "scipy.ndimage.binary_erosion(mask, structure, border_value=1), "
    "skimage.morphology.binary_erosion.",
)
opening = _mask_operation(
    "opening",
    "Opening (erosion, then dilation)",
    "binary_dilation(binary_erosion(mask, s, border_value=1), s) of scipy.ndimage, "
    "skimage.morphology.binary_opening.",
)
closing = _mask_operation(
    "closing",
    "Closing (dilation, then erosion)",
    "binary_erosion(binary_dilation(mask, s), s, border_value=1) of scipy.ndimage, "
    "skimage.morphology.binary_closing.",
)


def _label_ball(expand, labels, distance, voxel_size, threads):
    values = _values(labels, "labels")
    boolean = values.dtype.kind == "b"
    if boolean:
        values = values.view(np.uint8)
    out = _velk.label_ball(
        expand, values, _radius(distance, "distance_mm" if expand else "radius"),
        _voxel_size(voxel_size), _args.integer(threads, "threads"),
    )
    return out.view(bool) if boolean else out


def expand_labels(
    labels: npt.ArrayLike,
    distance_mm: float = 1.0,
    voxel_size: Tuple[float, float, float] = (1.0, 1.0, 1.0),
    threads: int = 0,
) -> np.ndarray:
    """Labels grown into the background by `distance_mm` mm, never over each other.

    Every background voxel within distance_mm (as velk.dilate's ball) of a label takes
    the label of its nearest labelled voxel (a tie goes to one of them):
    skimage.segmentation.expand_labels(labels, distance, spacing=voxel_size[::-1]).
    Returns labels of the input's dtype; the GIL is released.

    >>> l = np.zeros((1, 1, 5), np.uint8); l[0, 0, 0] = 1; l[0, 0, 4] = 2
    >>> velk.expand_labels(l, 1)[0, 0].tolist()
    [1, 1, 0, 2, 2]
    """
    return _label_ball(True, labels, distance_mm, voxel_size, threads)


def erode_labels(
    labels: npt.ArrayLike,
    radius: float,
    voxel_size: Tuple[float, float, float] = (1.0, 1.0, 1.0),
    threads: int = 0,
) -> np.ndarray:
    """Each label eroded by a ball of `radius` mm on its own: a voxel keeps its label when
    no voxel of another value (background included; the outside of the volume is not)
    lies within the ball, else becomes 0. For one label, velk.erode of its mask. Returns
    labels of the input's dtype; the GIL is released.

    >>> l = np.ones((1, 1, 5), np.uint8); l[0, 0, 3:] = 2
    >>> velk.erode_labels(l, 1)[0, 0].tolist()
    [1, 1, 0, 0, 2]
    """
    return _label_ball(False, labels, radius, voxel_size, threads)

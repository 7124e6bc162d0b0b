"""Distance transforms (velk.distance_transform), hole filling (velk.fill_holes) and
morphology of masks (velk.dilate, velk.erode, velk.opening, velk.closing) and of label
images (velk.expand_labels, velk.erode_labels), in millimetres."""

import os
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


def _voxel_size(voxel_size, spacing=None):
    """The (x, y, z) voxel sizes given as voxel_size (x, y, z) or spacing (z, y, x)."""
    return _args.voxel_size(voxel_size, spacing)




def _radius(radius, name):
    r = _args.real(radius, name)
    if not 0 <= r < float("inf"):
        raise ValueError(f"{name} must be a number of mm, 0 or more, not {r}")
    return r


def distance_transform(
    mask_or_labels: npt.ArrayLike,
    voxel_size: Optional[Tuple[float, float, float]] = None,
    signed: bool = False,
    return_nearest: bool = False,
    dtype: npt.DTypeLike = np.float32,
    squared: bool = False,
    faces_background: bool = False,
    threads: int = 0,
    *,
    spacing: Optional[Tuple[float, float, float]] = None,
) -> Union[np.ndarray, Tuple[np.ndarray, np.ndarray]]:
    """The exact Euclidean distance transform of a mask or a label image, in mm.

    Without `signed` or `return_nearest`: the distance of each non-zero voxel to the
    nearest voxel of another value, background included (each label is its own region),
    0 on the background. Computed in separable passes (Felzenszwalb and Huttenlocher's
    lower envelope of parabolas), exact up to the rounding of `dtype`.

    Parameters
    ----------
    mask_or_labels : array_like, (z, y, x)
        Bools or integers: a mask (non-zero: foreground) or labels.
    voxel_size : (float, float, float), optional
        Voxel sizes in mm, in velk's (x, y, z) order (scipy's `sampling` is (z, y, x));
        (1, 1, 1) if None.
    spacing : (float, float, float), optional
        The same sizes in the array's axis order (z, y, x), as scipy's `sampling`; give
        voxel_size or spacing, not both.
    signed : bool, optional
        Negative inside: minus the distance to the nearest voxel of another value inside
        a label, the distance to the nearest label in the background.
    return_nearest : bool, optional
        Also return the nearest object of every voxel. The distance is then the distance
        to the nearest non-zero voxel (0 on those), unless `signed`.
    dtype : float32 or float64, optional
    squared : bool, optional
        Squared distances (mm^2).
    faces_background : bool, optional
        The outside of the volume as background, one voxel beyond each face (inside
        labels only).
    threads : int, optional
        0 for every processor (or VELK_THREADS); every count gives the same result.

    Returns
    -------
    distance : numpy.ndarray of `dtype`
        +inf where there is nothing to measure to.
    nearest : numpy.ndarray, with return_nearest
        The label of the nearest non-zero voxel for an integer array; for a bool array,
        the flat index (z * ny + y) * nx + x of that voxel as int64 (-1 where none).

    Raises
    ------
    TypeError
        An array other than bool or integer, a dtype other than float32 or float64.
    ValueError
        An array that is not 3-D, a voxel size that is not positive.

    See Also
    --------
    scipy.ndimage.distance_transform_edt : distance_transform(mask, voxel_size) is
        distance_transform_edt(mask, sampling=voxel_size[::-1]); with return_nearest,
        distance_transform_edt(mask == 0, return_indices=True).

    Notes
    -----
    Memory: the output and a few lines per thread (with return_nearest, the nearest map
    and 4 bytes a voxel more). The GIL is released.

    Examples
    --------
    >>> m = np.zeros((1, 1, 5), bool); m[0, 0, 1:4] = True
    >>> velk.distance_transform(m)[0, 0].tolist()
    [0.0, 1.0, 2.0, 1.0, 0.0]
    """
    values = _values(mask_or_labels, "mask_or_labels")
    out = np.dtype(dtype)
    if out not in (np.dtype(np.float32), np.dtype(np.float64)):
        raise TypeError(f"dtype must be float32 or float64, not {out}")
    size = _voxel_size(voxel_size, spacing)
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
    mask_or_labels: npt.ArrayLike,
    slices: bool = False,
    multilabel: Optional[bool] = None,
    threads: int = 0,
) -> np.ndarray:
    """Holes filled: background voxels that no path of background joins to a face.

    A mask's holes become True (6-connected background). A label image fills each
    label's holes with that label: a component of background that touches no face and
    borders one label only takes it; a cavity between two labels stays 0, so that no
    fill crosses another label.

    Parameters
    ----------
    mask_or_labels : array_like, (z, y, x)
        A bool mask, or integer labels.
    slices : bool, optional
        Each (y, x) slice on its own, with 4-connected background and its edges as faces.
    multilabel : bool, optional
        Read the array as labels; by default, integer arrays are labels, bools a mask.
    threads : int, optional
        The threads of a mask's passes over its voxels (the flood runs on one); 0 for
        every processor.

    Returns
    -------
    numpy.ndarray
        Bool for a mask; labels of the input's dtype for labels.

    Raises
    ------
    TypeError
        An array other than bool or integer.
    ValueError
        An array that is not 3-D.

    See Also
    --------
    scipy.ndimage.binary_fill_holes : the same for a mask (of each slice, with `slices`).

    Notes
    -----
    The flood runs on one thread; memory: the output (and 1 bit a voxel for labels).

    Examples
    --------
    >>> m = np.ones((3, 3, 3), bool); m[1, 1, 1] = False
    >>> bool(velk.fill_holes(m)[1, 1, 1])
    True
    """
    values = _values(mask_or_labels, "mask_or_labels")
    if multilabel is None:
        multilabel = values.dtype.kind != "b"
    if not multilabel:
        values = _mask(values)
    threads = _args.integer(threads, "threads")
    return _velk.fill_holes(values, bool(multilabel), bool(slices), threads)


def _morphology(op, mask, radius, steps, connectivity, voxel_size, threads, spacing=None):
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
    return _velk.ball(op, values, _radius(radius, "radius"), _voxel_size(voxel_size, spacing),
                      threads)


_MORPHOLOGY_DOC = """{what} of a mask by a ball of `radius` mm, or by `steps` steps.

    The ball on voxels of sizes `voxel_size` is the ellipsoid of offsets within
    radius * (1 + 1e-6) mm (voxels at exactly `radius` count); the operation thresholds
    an exact distance transform, so its time does not grow with the radius. Erosion
    treats the outside of the volume as foreground (scipy's border_value=1, as skimage's
    binary_erosion), dilation as background.

    Parameters
    ----------
    mask : array_like, (z, y, x)
        Non-zero voxels are foreground.
    radius : float, optional
        The ball's radius in mm; give it or `steps`.
    voxel_size : (float, float, float), optional
        Voxel sizes in mm, (x, y, z); (1, 1, 1) if None.
    steps : int, optional
        Steps of the neighbourhood `connectivity` in place of a ball.
    connectivity : {{6, 18, 26}}, optional
    threads : int, optional
        0 for every processor; every count gives the same result.
    spacing : (float, float, float), optional
        The voxel sizes in the array's axis order (z, y, x), as scipy's `sampling` and
        skimage's `spacing`; give voxel_size or spacing, not both.

    Returns
    -------
    numpy.ndarray of bool

    Raises
    ------
    TypeError
        Neither or both of radius and steps, or both voxel_size and spacing.
    ValueError
        A negative radius, another connectivity, an array that is not 3-D.

    See Also
    --------
    {peer}

    Notes
    -----
    Memory: the output and 4 bytes a voxel. The GIL is released.

    Examples
    --------
    >>> m = np.zeros((1, 1, 7), bool); m[0, 0, 3] = True
    >>> velk.{name}(m, {example}).astype(int)[0, 0].tolist()
    {result}
    """


def _mask_operation(op, what, peer, example):
    """The public function of mask operation `op`, with its docstring."""

    def operation(
        mask: npt.ArrayLike,
        radius: Optional[float] = None,
        voxel_size: Optional[Tuple[float, float, float]] = None,
        steps: Optional[int] = None,
        connectivity: int = 26,
        threads: int = 0,
        *,
        spacing: Optional[Tuple[float, float, float]] = None,
    ) -> np.ndarray:
        return _morphology(op, mask, radius, steps, connectivity, voxel_size, threads, spacing)

    operation.__name__ = operation.__qualname__ = op
    operation.__doc__ = _MORPHOLOGY_DOC.format(what=what, peer=peer, name=op, **example)
    return operation


dilate = _mask_operation(
    "dilate",
    "Dilation",
    "scipy.ndimage.binary_dilation : with that ball as `structure`, or\n"
    "        generate_binary_structure(3, 1, 2 or 3) and iterations=steps.",
    dict(example="2", result="[0, 1, 1, 1, 1, 1, 0]"),
)
erode = _mask_operation(
    "erode",
    "Erosion",
    "scipy.ndimage.binary_erosion : with border_value=1.\n"
    "    skimage.morphology.binary_erosion",
    dict(example="steps=1, connectivity=6", result="[0, 0, 0, 0, 0, 0, 0]"),
)
opening = _mask_operation(
    "opening",
    "Opening (erosion, then dilation)",
    "scipy.ndimage.binary_opening : binary_dilation(binary_erosion(mask, s,\n"
    "        border_value=1), s).\n"
    "    skimage.morphology.binary_opening",
    dict(example="1", result="[0, 0, 0, 0, 0, 0, 0]"),
)
closing = _mask_operation(
    "closing",
    "Closing (dilation, then erosion)",
    "scipy.ndimage.binary_closing : binary_erosion(binary_dilation(mask, s), s,\n"
    "        border_value=1).\n"
    "    skimage.morphology.binary_closing",
    dict(example="1", result="[0, 0, 0, 1, 0, 0, 0]"),
)


def _label_ball(expand, labels, distance, voxel_size, threads, spacing=None):
    values = _values(labels, "labels")
    boolean = values.dtype.kind == "b"
    if boolean:
        values = values.view(np.uint8)
    out = _velk.label_ball(
        expand, values, _radius(distance, "distance_mm" if expand else "radius"),
        _voxel_size(voxel_size, spacing), _args.integer(threads, "threads"),
    )
    return out.view(bool) if boolean else out


def expand_labels(
    labels: npt.ArrayLike,
    distance_mm: float = 1.0,
    voxel_size: Optional[Tuple[float, float, float]] = None,
    threads: int = 0,
    *,
    spacing: Optional[Tuple[float, float, float]] = None,
) -> np.ndarray:
    """Labels grown into the background by `distance_mm` mm, never over each other.

    Every background voxel within `distance_mm` (as velk.dilate's ball) of a label takes
    the label of its nearest labelled voxel (a tie goes to one of them).

    Parameters
    ----------
    labels : array_like, (z, y, x)
        Integer (or bool) labels; 0 is background.
    distance_mm : float, optional
    voxel_size : (float, float, float), optional
        Voxel sizes in mm, (x, y, z); (1, 1, 1) if None.
    threads : int, optional
        0 for every processor; every count gives the same result.
    spacing : (float, float, float), optional
        The voxel sizes in the array's axis order (z, y, x), as skimage's `spacing`; give
        voxel_size or spacing, not both.

    Returns
    -------
    numpy.ndarray
        Labels of the input's dtype.

    Raises
    ------
    TypeError
        An array other than bool or integer.
    ValueError
        A negative distance, an array that is not 3-D, a voxel size that is not positive.

    See Also
    --------
    skimage.segmentation.expand_labels : expand_labels(labels, distance,
        spacing=voxel_size[::-1]).

    Notes
    -----
    Memory: the output and 8 bytes a voxel. The GIL is released.

    Examples
    --------
    >>> l = np.zeros((1, 1, 5), np.uint8); l[0, 0, 0] = 1; l[0, 0, 4] = 2
    >>> velk.expand_labels(l, 1)[0, 0].tolist()
    [1, 1, 0, 2, 2]
    """
    return _label_ball(True, labels, distance_mm, voxel_size, threads, spacing)


def erode_labels(
    labels: npt.ArrayLike,
    radius: float,
    voxel_size: Optional[Tuple[float, float, float]] = None,
    threads: int = 0,
    *,
    spacing: Optional[Tuple[float, float, float]] = None,
) -> np.ndarray:
    """Each label eroded by a ball of `radius` mm on its own.

    A voxel keeps its label when no voxel of another value (background included; the
    outside of the volume is not) lies within the ball, else becomes 0.

    Parameters
    ----------
    labels : array_like, (z, y, x)
        Labels, as expand_labels takes them.
    radius : float
        The ball's radius in mm, on voxels of `voxel_size`.
    voxel_size, threads, spacing
        As expand_labels.

    Returns
    -------
    numpy.ndarray
        Labels of the input's dtype; the errors are expand_labels'.

    See Also
    --------
    erode : for one label, velk.erode of its mask.

    Examples
    --------
    >>> l = np.ones((1, 1, 5), np.uint8); l[0, 0, 3:] = 2
    >>> velk.erode_labels(l, 1)[0, 0].tolist()
    [1, 1, 0, 0, 2]
    """
    return _label_ball(False, labels, radius, voxel_size, threads, spacing)


def morphology_file(
    input: Union[str, bytes, "os.PathLike[str]"],
    output: Union[str, bytes, "os.PathLike[str]"],
    operation: str,
    radius: float,
    voxel_size: Optional[Tuple[float, float, float]] = None,
    *,
    spacing: Optional[Tuple[float, float, float]] = None,
) -> None:
    """A volume file's mask dilated, eroded, opened or closed by a ball, into another file.

    The non-zero voxels of `input` are the mask; `output` (its format by extension)
    receives the result as uint8 voxels of 0 and 1, with the input's dimensions, voxel
    sizes and geometry: voxel for voxel what velk.dilate (velk.erode, velk.opening,
    velk.closing) gives on the whole mask. The volume is read in slabs of slices, each
    with the slices within the ball's reach around it, so that memory holds a few slabs,
    never the volume.

    Parameters
    ----------
    input, output : str or os.PathLike
        Volume files of any format velk reads and writes (a name of no known format is
        read as CT).
    operation : {"dilate", "erode", "opening", "closing"}
    radius : float
        The ball's radius in mm.
    voxel_size : (float, float, float), optional
        Voxel sizes in mm, (x, y, z); the input's by default.
    spacing : (float, float, float), optional
        The same sizes in the array's axis order (z, y, x); give voxel_size or spacing,
        not both.

    Raises
    ------
    FileNotFoundError, velk.FileError
        As velk.read; `output` then stays as it was.
    ValueError
        Another operation, a negative radius, a voxel size that is not positive.

    See Also
    --------
    dilate, erode, opening, closing

    Examples
    --------
    >>> m = np.zeros((3, 3, 3), np.uint8); m[1, 1, 1] = 1
    >>> velk.write("mask.nrrd", m, (1.0, 1.0, 1.0))
    >>> velk.morphology_file("mask.nrrd", "grown.nrrd", "dilate", 1.0)
    >>> int(velk.read("grown.nrrd").voxels.sum())
    7
    """
    if operation not in ("dilate", "erode", "opening", "closing"):
        raise ValueError(f"operation must be dilate, erode, opening or closing, not {operation!r}")
    size = _args.voxel_size(voxel_size, spacing, default=(0.0, 0.0, 0.0))
    _velk.morphology_file(input, output, operation, _radius(radius, "radius"), size)


def fill_holes_file(
    input: Union[str, bytes, "os.PathLike[str]"],
    output: Union[str, bytes, "os.PathLike[str]"],
) -> None:
    """A volume file's mask with its holes filled, into another file.

    The non-zero voxels of `input` are the mask; `output` (its format by extension)
    receives the mask with every 6-connected component of background that touches no
    face of the volume set, as uint8 voxels of 0 and 1 with the input's dimensions,
    voxel sizes and geometry: voxel for voxel what velk.fill_holes (and
    scipy.ndimage.binary_fill_holes) gives on the whole mask. The background is labelled
    slice by slice into a temporary file of 32-bit labels beside `output` (4 bytes a
    voxel of disk, removed afterwards), so memory holds a few slices, never the volume.

    Parameters
    ----------
    input, output : str or os.PathLike
        Volume files of any format velk reads and writes (a name of no known format is
        read as CT).

    Raises
    ------
    FileNotFoundError, velk.FileError
        As velk.read and velk.label_file; `output` then stays as it was.

    See Also
    --------
    fill_holes, label_file, scipy.ndimage.binary_fill_holes

    Examples
    --------
    >>> m = np.ones((3, 3, 3), np.uint8); m[1, 1, 1] = 0
    >>> velk.write("shell.nrrd", m, (1.0, 1.0, 1.0))
    >>> velk.fill_holes_file("shell.nrrd", "filled.nrrd")
    >>> int(velk.read("filled.nrrd").voxels.sum())
    27
    """
    _velk.fill_holes_file(input, output)

"""Statistics of labelled components (velk.statistics), thresholds (velk.threshold) and
filters of components (velk.dust, velk.largest_k), over the compiled functions of the
same names in velk._velk."""

from __future__ import annotations

import math
import operator
from typing import Callable, Dict, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import _args, _velk
from ._files import _Path
from ._label import neighbourhood
from ._progress import reporting

_MAX_COMPONENTS = 2**31 - 1


def statistics(
    labels: npt.ArrayLike,
    voxel_size: Optional[Sequence[float]] = None,
    intensity: Optional[npt.ArrayLike] = None,
    surface: bool = False,
    moments: bool = False,
    threads: int = 0,
    *,
    spacing: Optional[Sequence[float]] = None,
) -> Dict[str, np.ndarray]:
    """Statistics of each labelled component, in one pass over the labels.

    Parameters
    ----------
    labels : array_like of int, shape (z, y, x)
        0 for background, 1..n for the components, n the largest label.
    voxel_size : (float, float, float), optional
        The (x, y, z) voxel sizes in mm for the physical columns, each positive and
        finite; (1, 1, 1) if None.
    intensity : array_like, optional
        An array of the labels' shape (any bool, integer, float32 or float64 dtype,
        either byte order) for the intensity columns; a NaN voxel makes its label's mean,
        min, max and std NaN, as numpy's functions do.
    surface : bool, optional
        Also the surface areas.
    moments : bool, optional
        Also the second moments and axes.
    threads : int, optional
        0 for every processor (or VELK_THREADS), 1 for the calling thread.
    spacing : (float, float, float), optional
        The voxel sizes in the array's axis order (z, y, x), as scipy and skimage take
        them; give voxel_size or spacing, not both.

    Returns
    -------
    dict of str to numpy.ndarray
        One 1-D array a column with one row per label 1..n (a label without voxels has area
        0 and NaN centroids), named and ordered as skimage.measure.regionprops_table names
        them, axes in (z, y, x) order, so that ``pandas.DataFrame(table)`` works as it does
        with skimage:

        - ``label``: int64, 1..n
        - ``area``: int64 voxel count
        - ``bbox-0`` .. ``bbox-5``: int64 (min z, min y, min x, max z, max y, max x), the
          max exclusive
        - ``centroid-0`` .. ``centroid-2``: float64 mean voxel index (z, y, x)
        - ``volume_mm3``: area times the voxel volume
        - ``centroid_mm-0`` .. ``centroid_mm-2``: the centroid times the voxel sizes, mm
        - ``touches_border``: bool, the box reaches a face of the volume
        - ``surface_area_mm2`` (surface): the area of the voxel faces between the label and
          anything else, each face weighted by its area from the voxel sizes: the voxelised
          surface, about 1.5 times a smooth ball's area
        - ``inertia_tensor-i-j`` (moments): skimage's inertia_tensor, axes (z, y, x), mm²
        - ``inertia_tensor_eigvals-0`` .. ``-2`` (moments): its eigenvalues, descending
        - ``axis_major_length``, ``axis_minor_length`` (moments): as skimage's, in mm
        - ``elongation`` (moments): major / minor length (inf for a flat component, 1 for a
          single voxel)
        - ``intensity_mean``, ``intensity_min``, ``intensity_max``, ``intensity_std``
          (intensity): of the intensity voxels under each label; std with ddof 0

    Raises
    ------
    ValueError
        Labels that are not 3-D or negative, a largest label of 2**31 - 1 or more, an
        intensity of another shape, or a voxel size that is not positive and finite.
    OverflowError
        Labels beyond 32 bits.
    TypeError
        Other dtypes, or both voxel_size and spacing.
    MemoryError
        At once, when the table of n rows alone would exceed the machine's memory.

    See Also
    --------
    skimage.measure.regionprops_table, scipy.ndimage.sum_labels, file_statistics,
    velk.dask.statistics

    Notes
    -----
    The GIL is released while measuring.

    Examples
    --------
    >>> labels = np.zeros((3, 4, 4), np.int32)
    >>> labels[0, :2, :2] = 1
    >>> labels[2, 1:, 1:] = 2
    >>> table = velk.statistics(labels, voxel_size=(0.5, 0.5, 2))
    >>> table["area"], table["volume_mm3"]
    (array([4, 9]), array([2. , 4.5]))
    >>> table["centroid-0"]
    array([0., 2.])
    >>> velk.statistics(labels, spacing=(2, 0.5, 0.5))["volume_mm3"]
    array([2. , 4.5])
    """
    threads = _args.integer(threads, "threads")
    voxel_size = _args.voxel_size(voxel_size, spacing)
    array, n = _labels_and_count(labels, copy=False, threads=threads)
    if intensity is not None:
        intensity = np.asarray(intensity)
        if intensity.dtype.kind in "iuf" and not intensity.dtype.isnative:
            intensity = intensity.astype(intensity.dtype.newbyteorder("="))
    return _velk.statistics(array, n, voxel_size, intensity, bool(surface), bool(moments),
                             threads)


def file_statistics(
    path: _Path,
    n: Optional[int] = None,
    surface: bool = False,
    moments: bool = False,
    progress: Union[bool, Callable[[int, int], object]] = False,
) -> Dict[str, np.ndarray]:
    """velk.statistics of a label volume file, read slice by slice.

    For label files larger than memory, such as velk.label_file writes. Memory: two slices
    and about 64 bytes a label (more with surface or moments), never the whole volume.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        A volume file of 32-bit labels (uint32 or int32) in the format of its name (.ct,
        .nii, .nii.gz, .nrrd, .nhdr, .mha, .mhd; any other name is read as CT).
    n : int, optional
        Its largest label (velk.label_file returns it); None reads the file once more to
        find it.
    surface, moments : bool, optional
        As for velk.statistics.
    progress : bool or callable, optional
        As for velk.label_file: the slices read (with n None, those of the pass that finds
        n are not shown).

    Returns
    -------
    dict of str to numpy.ndarray
        velk.statistics's table, with the file's voxel sizes.

    Raises
    ------
    FileNotFoundError
        The file is missing.
    velk.FileError
        The file cannot be read.
    ValueError
        Voxels that are not 32-bit integers, negative int32 labels, or a label above n.
    KeyboardInterrupt
        Ctrl-C, between slices (or what `progress` raised).

    See Also
    --------
    statistics, label_file

    Notes
    -----
    The GIL is released while reading.

    Examples
    --------
    >>> labels = np.zeros((2, 3, 3), np.int32)
    >>> labels[:, 0, 0] = 1
    >>> velk.write_ct("labels.ct", labels)
    >>> velk.file_statistics("labels.ct", 1)["area"]
    array([2])
    """
    if n is not None:
        n = _args.integer(n, "n", 0, _MAX_COMPONENTS)
    with reporting(progress, "file_statistics") as report:
        return _velk.file_statistics(path, n, bool(surface), bool(moments), report)


def threshold(
    image: npt.ArrayLike, lower: float = -math.inf, upper: float = math.inf, threads: int = 0
) -> np.ndarray:
    """The mask lower <= v <= upper of an array of any shape, as a bool array.

    Integer voxels are compared exactly with the bounds: an integer bound (a Python or numpy
    int, of any size) as it is, a float bound rounded inward (lower=225.5 selects v >= 226);
    float voxels are compared as float64. NaN voxels are never selected; a NaN
    bound, or lower > upper, selects nothing.

    Parameters
    ----------
    image : array_like
        An array of any shape of bool, integer, float32 or float64 values.
    lower, upper : float, optional
        The bounds, both included; -inf and +inf by default.
    threads : int, optional
        0 for every processor (or VELK_THREADS), else the threads to use.

    Returns
    -------
    numpy.ndarray of bool
        The mask, of the image's shape.

    Raises
    ------
    TypeError
        Other dtypes, or bounds that are not numbers.

    See Also
    --------
    numpy.logical_and, skimage.filters.apply_hysteresis_threshold

    Notes
    -----
    The GIL is released while comparing.

    Examples
    --------
    >>> velk.threshold(np.array([100, 225, 226, 3000], np.int16), 225.5)
    array([False, False,  True,  True])
    >>> velk.threshold(np.array([2**53, 2**53 + 1], np.int64), 2**53 + 1)
    array([False,  True])
    """
    threads = _args.integer(threads, "threads")
    array = np.asarray(image)
    if array.dtype.kind in "iu" and array.dtype.isnative:
        bounds = _integer_bounds(lower, upper, np.iinfo(array.dtype))
        if bounds is None:
            return np.zeros(array.shape, dtype=np.bool_)
        return _in_pieces(array, lambda v: _velk.threshold_range(v, *bounds, threads))
    lower = _args.real(lower, "lower")
    upper = _args.real(upper, "upper")
    return _in_pieces(array, lambda v: _velk.threshold(v, lower, upper, threads))


# Voxels per call of a compiled function on an array that is not 3-D, whose dimensions
# each hold a C int.
_PIECE = 1 << 30


def _in_pieces(array, mask_of):
    """mask_of(3-D array) over `array` of any shape: a 3-D array whole, any other one
    flat, in pieces of _PIECE voxels."""
    if array.ndim == 3:
        return mask_of(array)
    flat = array.reshape(-1)
    if flat.size <= _PIECE:
        return mask_of(flat.reshape(1, 1, -1)).reshape(array.shape)
    mask = np.empty(flat.size, dtype=np.bool_)
    for start in range(0, flat.size, _PIECE):
        piece = flat[start:start + _PIECE]
        mask[start:start + piece.size] = mask_of(piece.reshape(1, 1, -1)).reshape(-1)
    return mask.reshape(array.shape)


def _integer_bound(value, name, inward):
    """A bound as an int (`inward`, math.ceil or math.floor, rounds a float one) or as
    an infinite float; None for NaN."""
    if not isinstance(value, (float, np.floating)):
        try:
            return operator.index(value)
        except TypeError:
            pass
    number = _args.real(value, name)
    if math.isnan(number):
        return None
    return number if math.isinf(number) else inward(number)


def _integer_bounds(lower, upper, info):
    """(lo, hi) within the dtype's range `info` that select lower <= v <= upper of its
    integers, or None when they select none."""
    lo = _integer_bound(lower, "lower", math.ceil)
    hi = _integer_bound(upper, "upper", math.floor)
    if lo is None or hi is None:
        return None
    lo, hi = max(lo, info.min), min(hi, info.max)
    if lo > hi:
        return None
    return int(lo), int(hi)


def _labels_and_count(labels, copy, threads):
    """labels_uint32's (labels, n), ValueError for n beyond the tables' rows."""
    array, n = _args.labels_uint32(labels, copy=copy, threads=threads)
    if n >= _MAX_COMPONENTS:
        raise ValueError(f"labels must be below {_MAX_COMPONENTS} (2**31 - 1), not {n}")
    return array, n


def _filtered(mask_or_labels, connectivity, threads, filter, parameter, min_voxels, largest):
    """labels filtered by `filter`(labels, n, parameter, threads); a bool mask is
    labelled with the filter (min_voxels, largest) applied as its labels are numbered."""
    threads = _args.integer(threads, "threads")
    array = np.asarray(mask_or_labels)
    if array.dtype == np.bool_:
        if array.ndim != 3:
            raise ValueError(f"labels must be a 3-D array (z, y, x), got {array.ndim} dimensions")
        cells = neighbourhood(connectivity, None, 3)
        labels, k, _ = _velk.label(array, cells, threads, False, min_voxels, largest, False,
                                   False, False)
        return labels, int(k)
    labels, n = _labels_and_count(array, copy=True, threads=threads)
    k = filter(labels, n, parameter, threads)
    return labels.view(np.int32), int(k)


def dust(
    mask_or_labels: npt.ArrayLike,
    threshold: int,
    connectivity: Union[int, npt.ArrayLike] = 26,
    threads: int = 0,
) -> Tuple[np.ndarray, int]:
    """Drop the components of fewer than `threshold` voxels.

    Parameters
    ----------
    mask_or_labels : array_like, shape (z, y, x)
        A bool mask, labelled first with velk.label and `connectivity` (the filter applied
        as its labels are numbered), or integer labels (0 background, 1..n components;
        `connectivity` is then not used), which are not modified.
    threshold : int
        The fewest voxels a kept component holds.
    connectivity : int or array_like, optional
        6, 18, 26 (the default) or a 3 x 3 x 3 array, as for velk.label.
    threads : int, optional
        0 for every processor (or VELK_THREADS), 1 for the calling thread.

    Returns
    -------
    labels : numpy.ndarray of int32
        The kept components numbered 1..k in C order of their first voxel, as velk.label
        numbers them; 0 elsewhere.
    k : int
        The number of components kept.

    Raises
    ------
    ValueError, TypeError
        As velk.label and velk.statistics raise them.

    See Also
    --------
    largest_k, skimage.morphology.remove_small_objects

    Examples
    --------
    >>> mask = np.zeros((1, 4, 6), bool)
    >>> mask[0, 0, 0] = True
    >>> mask[0, 2:, 2:] = True
    >>> labels, k = velk.dust(mask, 2)
    >>> k, int(labels.sum())
    (1, 8)
    """
    threshold = _args.integer(threshold, "threshold", 0)
    return _filtered(mask_or_labels, connectivity, threads, _velk.dust, threshold, threshold,
                     _velk.EVERY_COMPONENT)


def largest_k(
    mask_or_labels: npt.ArrayLike,
    k: int,
    connectivity: Union[int, npt.ArrayLike] = 26,
    threads: int = 0,
) -> Tuple[np.ndarray, int]:
    """Keep the k components with the most voxels (on equal counts the smaller label).

    Parameters
    ----------
    mask_or_labels : array_like, shape (z, y, x)
        A bool mask or integer labels, as for velk.dust.
    k : int
        How many components to keep.
    connectivity : int or array_like, optional
        As for velk.dust.
    threads : int, optional
        As for velk.dust.

    Returns
    -------
    labels : numpy.ndarray of int32
        The kept components numbered 1..kept in C order of their first voxel.
    kept : int
        min(k, the components with voxels).

    Raises
    ------
    ValueError, TypeError
        As velk.label and velk.statistics raise them.

    See Also
    --------
    dust

    Examples
    --------
    >>> mask = np.zeros((1, 3, 7), bool)
    >>> mask[0, 0, :1] = mask[0, 0, 2:5] = mask[0, 2, :] = True
    >>> labels, kept = velk.largest_k(mask, 2)
    >>> kept, labels[0]
    (2, array([[0, 0, 1, 1, 1, 0, 0],
           [0, 0, 0, 0, 0, 0, 0],
           [2, 2, 2, 2, 2, 2, 2]], dtype=int32))
    """
    k = _args.integer(k, "k", 0)
    return _filtered(mask_or_labels, connectivity, threads, _velk.largest_k, k, 0, k)

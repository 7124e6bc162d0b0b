"""Statistics of labelled components (velk.statistics), thresholds (velk.threshold) and
filters of components (velk.dust, velk.largest_k), over the compiled functions of the
same names in velk._velk."""

from __future__ import annotations

import math
from typing import Dict, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import _args, _velk
from ._files import _Path
from ._label import neighbourhood

_MAX_COMPONENTS = 2**31 - 1


def statistics(
    labels: npt.ArrayLike,
    voxel_size: Optional[Sequence[float]] = None,
    intensity: Optional[npt.ArrayLike] = None,
    surface: bool = False,
    moments: bool = False,
    threads: int = 0,
) -> Dict[str, np.ndarray]:
    """Statistics of each labelled component, in one pass over the labels.

    Parameters
    ----------
    labels : array_like of int, shape (z, y, x)
        0 for background, 1..n for the components, n the largest label.
    voxel_size : (float, float, float), optional
        The (x, y, z) voxel sizes in mm for the physical columns; (1, 1, 1) if None.
    intensity : array_like, optional
        An array of the labels' shape (any bool, integer, float32 or float64 dtype) for
        the intensity columns.
    surface : bool, optional
        Also the surface areas.
    moments : bool, optional
        Also the second moments and axes.
    threads : int, optional
        0 for every processor (or VELK_THREADS), 1 for the calling thread.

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
        Labels that are not 3-D or negative, a largest label of 2**31 - 1 or more, or an
        intensity of another shape.
    OverflowError
        Labels beyond 32 bits.
    TypeError
        Other dtypes.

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
    """
    threads = _args.integer(threads, "threads")
    array, n = _args.labels_uint32(labels, copy=False, threads=threads)
    return _velk.statistics(array, n, voxel_size, intensity, bool(surface), bool(moments),
                             threads)


def file_statistics(
    path: _Path,
    n: Optional[int] = None,
    surface: bool = False,
    moments: bool = False,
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
        Voxels that are not 32-bit, or a label above n.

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
    return _velk.file_statistics(path, n, bool(surface), bool(moments))


def threshold(
    image: npt.ArrayLike, lower: float = -math.inf, upper: float = math.inf, threads: int = 0
) -> np.ndarray:
    """The mask lower <= v <= upper of an array of any shape, as a bool array.

    Integer voxels are compared exactly, with the bounds rounded inward (lower=225.5 selects
    v >= 226); float voxels are compared as float64. NaN voxels are never selected; a NaN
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
        Other dtypes.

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
    """
    lower = _args.real(lower, "lower")
    upper = _args.real(upper, "upper")
    threads = _args.integer(threads, "threads")
    array = np.asarray(image)
    shape = array.shape
    volume = array.reshape((1, 1, -1)) if array.ndim != 3 else array
    mask = _velk.threshold(volume, lower, upper, threads)
    return mask.reshape(shape)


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
    labels, n = _args.labels_uint32(array, copy=True, threads=threads)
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

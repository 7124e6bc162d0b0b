"""Connected-component labelling of arrays (velk.label) and of volume files
(velk.label_file), over the compiled velk._velk.label and velk._velk.label_file."""

from __future__ import annotations

import math
import operator
import os
from typing import Callable, Dict, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import _args, _files, _velk
from ._progress import reporting

__all__ = ["label", "label_file", "LabelFileResult"]

_Path = Union[str, bytes, os.PathLike]

# The dtypes that labels are handed over in; int32, as scipy.ndimage.label gives them,
# by default.
LABEL_DTYPES = (np.dtype(np.int32), np.dtype(np.uint32), np.dtype(np.int64))

# Connectivities by the dimensions of the mask: velk's own counts of neighbours and
# skimage's ranks (1 = faces, ndim = all), each as the 3-D count the compiled labeller
# takes. A 2-D mask is labelled as one slice, where 6 reaches the 4 in-plane face
# neighbours and 26 the 8 in-plane ones.
_CONNECTIVITY = {
    2: {4: 6, 8: 26, 1: 6, 2: 26},
    3: {6: 6, 18: 18, 26: 26, 1: 6, 2: 18, 3: 26},
}
_FULL = {2: 8, 3: 26}
_NAMES = {2: "4, 8 (or 1, 2) or a 3 x 3 array", 3: "6, 18, 26 (or 1, 2, 3) or a 3 x 3 x 3 array"}


class LabelFileResult(int):
    """What velk.label_file returns, the same fields whatever it is asked for.

    The result is the int n itself, so that ``n = velk.label_file(...)`` compares, counts and
    prints as n does, and it unpacks as n followed by what was asked, in the order counts,
    table: ``n, counts = velk.label_file(..., counts=True)``,
    ``n, table = velk.label_file(..., statistics=True)`` and
    ``n, counts, table = velk.label_file(..., counts=True, statistics=True)``.

    Attributes
    ----------
    n : int
        The number of components.
    counts : numpy.ndarray of uint64, or None
        The voxels of each label 0..n (element 0 the background); None unless label_file
        was given counts=True.
    table : dict of str to numpy.ndarray, or None
        velk.statistics's table of the labels written; None unless label_file was given
        statistics=True (or surface or moments).

    Examples
    --------
    >>> result = velk.LabelFileResult(2, np.array([5, 2, 1], np.uint64))
    >>> result == 2, result.counts, result.table
    (True, array([5, 2, 1], dtype=uint64), None)
    >>> n, counts = result
    """

    _fields = ("n", "counts", "table")

    def __new__(cls, n: int, counts: Optional[np.ndarray] = None,
                table: Optional[Dict[str, np.ndarray]] = None) -> "LabelFileResult":
        result = super().__new__(cls, n)
        result._counts = counts
        result._table = table
        return result

    @property
    def n(self) -> int:
        """The number of components.
        """
        return int(self)

    @property
    def counts(self) -> Optional[np.ndarray]:
        """The voxels of each label 0..n (uint64), or None when not asked for.
        """
        return self._counts

    @property
    def table(self) -> Optional[Dict[str, np.ndarray]]:
        """velk.statistics's table of the labels written, or None when not asked for.
        """
        return self._table

    def __iter__(self):
        asked = [field for field in (self._counts, self._table) if field is not None]
        return iter([int(self), *asked])

    def _asdict(self) -> Dict[str, object]:
        return {"n": int(self), "counts": self._counts, "table": self._table}

    def __str__(self) -> str:
        return int.__repr__(self)

    def __repr__(self) -> str:
        counts = None if self._counts is None else f"<{len(self._counts)} counts>"
        table = None if self._table is None else f"<table of {len(self._table)} columns>"
        return f"LabelFileResult(n={int(self)}, counts={counts}, table={table})"

    def __reduce__(self):
        return (LabelFileResult, (int(self), self._counts, self._table))


def label_dtype(dtype) -> np.dtype:
    """The label dtype named by `dtype` (int32, uint32 or int64, host byte order);
    TypeError for another."""
    try:
        checked = np.dtype(dtype)
    except TypeError:
        checked = None
    if checked is None or checked not in LABEL_DTYPES:
        raise TypeError(f"dtype must be int32, uint32 or int64, not {dtype!r}")
    return checked


def check_label_count(n: int, dtype: np.dtype) -> None:
    """OverflowError when n labels do not fit `dtype`."""
    if n > np.iinfo(dtype).max:
        raise OverflowError(f"{n} components do not fit {dtype} labels: give dtype=np.int64")


def neighbourhood(connectivity, structure, ndim: int, name: str = "connectivity"):
    """What the compiled labeller takes for a mask of `ndim` (2 or 3) dimensions: 6, 18,
    26 or a 3 x 3 x 3 bool array. `structure` is scipy's spelling of an array
    connectivity; the two may not both be given."""
    if structure is not None:
        if connectivity is not None:
            raise TypeError("give connectivity or structure, not both")
        connectivity, name = structure, "structure"
    if connectivity is None:
        connectivity = _FULL[ndim]
    isint = not isinstance(connectivity, (bool, np.bool_, np.ndarray))
    if isint:
        try:
            number = operator.index(connectivity)
        except TypeError:
            isint = False
    if isint:
        if number not in _CONNECTIVITY[ndim]:
            raise ValueError(f"{name} must be {_NAMES[ndim]} for a {ndim}-D mask, not {number}")
        return _CONNECTIVITY[ndim][number]
    cells = np.asarray(connectivity)
    if cells.shape != (3,) * ndim or cells.dtype.kind not in "biuf":
        raise ValueError(f"{name} must be {_NAMES[ndim]} for a {ndim}-D mask, "
                         f"not an array of shape {cells.shape}")
    cells = cells != 0
    if not np.array_equal(cells, cells[(slice(None, None, -1),) * ndim]):
        raise ValueError(f"{name} must be symmetric through its centre")
    if ndim == 2:  # the slice's neighbours: the middle plane of the 3 x 3 x 3 cube
        cube = np.zeros((3, 3, 3), dtype=bool)
        cube[1] = cells
        cells = cube
    return cells


def _segmentation_values(segmentation: np.ndarray) -> np.ndarray:
    """`segmentation` as the compiled labeller reads it: bools and 8-, 16- and 32-bit
    integers as they are, wider integers as the rank of each distinct value (0 kept
    0); TypeError for values that are not integers."""
    if segmentation.dtype.kind not in "biu":
        raise TypeError(f"a multilabel segmentation must hold integers, not {segmentation.dtype}")
    if segmentation.dtype.itemsize <= 4:
        return segmentation
    values, ranks = np.unique(segmentation, return_inverse=True)
    if len(values) >= 2**32:
        raise ValueError("a multilabel segmentation holds 2**32 distinct values or more")
    ranks = ranks.reshape(segmentation.shape).astype(np.uint32) + 1
    ranks[segmentation == 0] = 0
    return ranks


def label(
    mask: npt.ArrayLike,
    connectivity: Union[int, npt.ArrayLike, None] = None,
    threads: int = 0,
    *,
    structure: Optional[npt.ArrayLike] = None,
    dtype: npt.DTypeLike = "int32",
    multilabel: bool = False,
    statistics: bool = False,
) -> Union[Tuple[np.ndarray, int], Tuple[np.ndarray, int, Dict[str, np.ndarray]]]:
    """Label the connected components of the non-zero voxels of a 3-D or 2-D array.

    The labels are those scipy.ndimage.label gives; with multilabel=True, those
    skimage.measure.label gives a segmentation.

    Parameters
    ----------
    mask : array_like, shape (z, y, x) or (y, x)
        x fastest (C order); its non-zero voxels are foreground. bool, uint8 and int8 arrays
        in C order are read in place; any other is compared with 0 first (one new bool
        array).
    connectivity : int or array_like, optional
        The neighbours that join a voxel to a component. For a 3-D mask 6 (faces), 18
        (faces and edges), 26 (faces, edges and corners; the default), or 1, 2, 3 for the
        same (skimage's ranks), or a 3 x 3 x 3 array indexed [z][y][x] whose non-zero cells
        are the neighbours. For a 2-D mask 4 (edges), 8 (edges and corners; the default),
        or 1, 2, or a 3 x 3 array indexed [y][x]. An array must be symmetric through its
        centre; the centre is ignored.
    threads : int, optional
        Threads to label on, with the same labels for every count: 0 (or less) for the
        library's default (the environment variable VELK_THREADS when set), 1 for the
        calling thread only.
    structure : array_like, optional
        scipy's name for an array connectivity (give one of the two).
    dtype : dtype, optional
        The labels' dtype: int32 (the default, as scipy's), uint32 or int64.
    multilabel : bool, optional
        False (the default): every non-zero voxel is foreground, all alike. True: `mask` is
        a segmentation of integers (or bools); two voxels are connected when they are
        neighbours and hold the same non-zero value, so voxels of different values are in
        different components even where they touch (skimage.measure.label with
        background=0). 8-, 16- and 32-bit integers are read in place; wider ones are
        numbered by their distinct values first (one sort).
    statistics : bool, optional
        Also velk.statistics's table of the labels (count, box, centroid, volume, ...;
        voxel sizes 1), summed as the labels are written, for about no time more. Not with
        multilabel.

    Returns
    -------
    labels : numpy.ndarray
        The mask's shape and `dtype`: 0 for background, 1..n for the components numbered in
        C order of their first voxel.
    n : int
        The number of components.
    table : dict of str to numpy.ndarray
        Only with statistics=True: velk.statistics's table.

    Raises
    ------
    ValueError
        A mask that is neither 2-D nor 3-D, or a connectivity other than those above.
    TypeError
        Another dtype, a multilabel segmentation that does not hold integers, or a keyword
        velk does not take.
    OverflowError
        The components do not fit `dtype`.
    MemoryError
        The labels do not fit in memory.

    See Also
    --------
    scipy.ndimage.label, skimage.measure.label, label_file : volume files larger than
        memory.
    velk.dask.label : chunked Dask arrays.

    Notes
    -----
    The GIL is released while labelling.

    Examples
    --------
    >>> mask = np.array([[1, 1, 0, 0],
    ...                  [0, 0, 0, 1],
    ...                  [1, 0, 1, 1]], bool)
    >>> labels, n = velk.label(mask)          # 2-D: 8-connectivity by default
    >>> n
    3
    >>> labels
    array([[1, 1, 0, 0],
           [0, 0, 0, 2],
           [3, 0, 2, 2]], dtype=int32)
    >>> velk.label(mask, 4)[1]
    3
    >>> atlas = np.array([[[1, 1, 2, 2, 0, 2]]])
    >>> velk.label(atlas, multilabel=True)[0]
    array([[[1, 1, 2, 2, 0, 3]]], dtype=int32)
    """
    wanted = label_dtype(dtype)
    threads = _args.integer(threads, "threads")
    array = mask if isinstance(mask, np.ndarray) else np.asarray(mask)
    if array.ndim not in (2, 3):
        raise ValueError(f"mask must be a 3-D (z, y, x) or 2-D (y, x) array, not {array.ndim}-D")
    cells = neighbourhood(connectivity, structure, array.ndim)
    flat = array.ndim == 2
    volume = array[np.newaxis] if flat else array
    if statistics and multilabel:
        raise TypeError("statistics=True labels a mask: not with multilabel=True")
    if multilabel:
        volume = _segmentation_values(volume)
    labels, n, table = _velk.label(volume, cells, threads, bool(multilabel), 0,
                                   _velk.EVERY_COMPONENT, bool(statistics), False, False)
    if flat:
        labels = labels[0]
    check_label_count(n, wanted)
    if wanted == np.uint32:
        labels = labels.view(np.uint32)
    elif wanted != np.int32:
        labels = labels.astype(wanted)
    return (labels, n) if table is None else (labels, n, table)


def label_file(
    input: _Path,
    output: _Path,
    lower: float = 1.0,
    upper: float = math.inf,
    connectivity: Union[int, npt.ArrayLike] = 26,
    dim_x: Optional[int] = None,
    dim_y: Optional[int] = None,
    dtype: npt.DTypeLike = "uint8",
    byteorder: str = "=",
    voxel_size: Optional[Tuple[float, float, float]] = None,
    counts: bool = False,
    *,
    spacing: Optional[Tuple[float, float, float]] = None,
    structure: Optional[npt.ArrayLike] = None,
    multilabel: bool = False,
    min_size: int = 0,
    largest_k: Optional[int] = None,
    statistics: bool = False,
    surface: bool = False,
    moments: bool = False,
    progress: Union[bool, Callable[[int, int], object]] = False,
    label_dtype: str = "uint32",
    compress: bool = False,
) -> LabelFileResult:
    """Label the connected components of a volume file into a label file, a slice at a time.

    The voxels v with lower <= v <= upper are foreground. The input is read one slice at a
    time, so that volumes larger than memory are labelled in a few slices of memory; the
    labels are those velk.label gives on the same mask, written as a volume file.

    Parameters
    ----------
    input : str, bytes or os.PathLike
        A volume file of any voxel type in the format of its name (.ct, .nii, .nii.gz,
        .nrrd, .nhdr, .mha, .mhd; any other name is read as CT), or, with dim_x and dim_y,
        a RAW file of `dtype` (uint8, int8, uint16, int16) in `byteorder`, its slices
        counted from its size.
    output : str, bytes or os.PathLike
        The label file: NIfTI (.nii, .nii.gz), NRRD (.nrrd, .nhdr) or MetaImage (.mha,
        .mhd) by its name, with the input's geometry, else CT; replaced only once all of
        it is written. Its labels are below 2**31, so that 32-bit ones read as int32
        (``velk.read_ct(output, dtype=np.int32)``) as well as uint32. The passes rewrite
        32-bit labels in place; a .nii.gz, .nhdr or .mhd output, `compress` or another
        `label_dtype` is written by a last pass from a temporary NIfTI file beside it (4
        bytes a voxel of disk space), removed at the end.
    lower, upper : float, optional
        The voxel values that are foreground, compared as floats; the default selects the
        non-zero voxels of an unsigned volume.
    connectivity : int or array_like, optional
        6, 18, 26 (the default; or 1, 2, 3) or a symmetric 3 x 3 x 3 array, as for
        velk.label.
    dim_x, dim_y : int, optional
        The dimensions of a RAW input.
    dtype : dtype, optional
        A RAW input's voxel type.
    byteorder : str, optional
        A RAW input's byte order, as for velk.read_raw.
    voxel_size : (float, float, float), optional
        The RAW input's (x, y, z) voxel sizes, stored in the label file; (1, 1, 1) if
        None.
    counts : bool, optional
        Also the voxels of each label (``result.counts``: uint64, element 0 the
        background).
    structure : array_like, optional
        scipy's name for an array connectivity.
    multilabel : bool, optional
        True: the input is a segmentation of integers, labelled as
        ``velk.label(..., multilabel=True)`` labels it: selected voxels (not 0, and in
        lower..upper) of different values are kept apart (a float input raises
        velk.FileError).
    min_size : int, optional
        Drop the components of fewer voxels (labelled 0), as velk.dust.
    largest_k : int, optional
        Keep only this many of the components that remain, those with the most voxels, as
        velk.largest_k (0 keeps none); None keeps them all. The components kept are
        numbered 1..n in C order of their first voxel: both filters are applied as the
        labels are numbered, with no pass more over the files.
    statistics : bool, optional
        Also velk.statistics's table of the labels written (``result.table``; with the
        input's voxel sizes), summed as they are written: no pass more, memory about 64
        bytes a component; the labels are then rewritten on one thread.
    surface, moments : bool, optional
        As for velk.statistics (they imply statistics).
    spacing : (float, float, float), optional
        The RAW input's voxel sizes in array order (z, y, x); give voxel_size or spacing,
        not both.
    progress : bool or callable, optional
        True: a bar of the slices done on standard error (tqdm's where installed, a plain
        line otherwise). A function f(done, total) is called instead, at most every 20 ms
        and at the end, and stops the call by raising (as Ctrl-C does, between slices: the
        output is then left as it was). False (the default): nothing shown. Both passes
        count, 2 * the slices in all (3 * with a last pass).
    label_dtype : {"uint32", "uint16", "auto"}, optional
        The label file's voxels: "uint32" (the default, as callers read label files),
        "uint16" (OverflowError, with the output untouched, for more than 65535
        components) or "auto", the smallest of uint8, uint16 and uint32 that holds the
        count.
    compress : bool, optional
        Compress the voxels of a NRRD (gzip) or MetaImage (zlib) output; NIfTI follows
        the name (.nii.gz), CT files are never compressed.

    Returns
    -------
    LabelFileResult
        The number of components n, an int, with the fields n, counts (None unless
        counts=True) and table (None unless statistics, surface or moments).

    Raises
    ------
    FileNotFoundError
        A missing input.
    velk.FileError
        A bad input, or an output that cannot be written.
    ValueError
        A bad neighbourhood, a RAW input without dimensions, a voxel size that is not
        positive and finite, or another label_dtype.
    OverflowError
        More than 65535 components for label_dtype "uint16".
    KeyboardInterrupt
        Ctrl-C, between slices (or what `progress` raised); the output is left as it was.

    See Also
    --------
    label, file_statistics, volume_slices

    Notes
    -----
    The GIL is released while labelling; Ctrl-C stops it between slices, leaving the old
    output.

    Examples
    --------
    >>> scan = np.zeros((3, 4, 4), np.uint16)
    >>> scan[0, :2, :2] = 1200
    >>> scan[2, 3, :] = 900
    >>> velk.write("scan.nii", scan)
    >>> n, counts = velk.label_file("scan.nii", "labels.nii", lower=800, counts=True)
    >>> n, counts
    (2, array([40,  4,  4], dtype=uint64))
    >>> velk.read("labels.nii").voxels[2, 3]
    array([2, 2, 2, 2], dtype=uint32)
    >>> velk.label_file("scan.nii", "small.nii.gz", lower=800, label_dtype="auto").n
    2
    >>> velk.read("small.nii.gz").voxels.dtype
    dtype('uint8')
    """
    cells = neighbourhood(connectivity, structure, 3)
    voxel_size = _args.voxel_size(voxel_size, spacing)
    if label_dtype not in ("uint32", "uint16", "auto"):
        raise ValueError(f"label_dtype must be 'uint32', 'uint16' or 'auto', not {label_dtype!r}")
    dim_x = _args.optional_integer(dim_x, "dim_x")
    dim_y = _args.optional_integer(dim_y, "dim_y")
    lower = _args.real(lower, "lower")
    upper = _args.real(upper, "upper")
    min_voxels = _args.integer(min_size, "min_size", 0)
    largest = (_velk.EVERY_COMPONENT if largest_k is None
               else _args.integer(largest_k, "largest_k", 0))
    if dim_x is None and dim_y is None:
        dtype, byteorder = "uint8", "="  # a CT file's own
    elif dim_x is not None and dim_y is not None:
        dtype, byteorder = _files.raw_type(dtype, byteorder)
        _files.check_raw_size(input, dim_x, dim_y, dtype)
    with _files.raw_hint(input), reporting(progress, "label_file") as report:
        n, counts, table = _velk.label_file(
            input, output, lower, upper, cells, dim_x, dim_y, dtype, byteorder, voxel_size,
            bool(counts), bool(multilabel), min_voxels, largest,
            bool(statistics or surface or moments), bool(surface), bool(moments), report,
            label_dtype, bool(compress))
    return LabelFileResult(n, counts, table)

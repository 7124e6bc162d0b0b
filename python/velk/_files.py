"""Volume files: whole CT and RAW volumes, slice iteration and text array sizes, over
the compiled file functions of velk._velk."""

from __future__ import annotations

import contextlib
import operator
import os
import sys
import warnings
from typing import Iterator, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import _args, _velk
from ._velk import Volume

__all__ = [
    "read_ct",
    "write_ct",
    "read_raw",
    "write_raw",
    "ct_slices",
    "array_size",
    "raw_slices",
    "CTSliceReader",
    "CTSliceWriter",
    "RAWSliceReader",
]

_Path = Union[str, bytes, os.PathLike]
_Sizes = Tuple[float, float, float]


def read_ct(path: _Path, dtype: Optional[npt.DTypeLike] = None) -> Volume:
    """Read a whole CT volume file.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        The CT file.
    dtype : dtype, optional
        None (the default) for the file's own voxel type, or the one the file must hold:
        uint8, uint16, uint32, float32 or float64. int32 reads a file of 32-bit voxels
        (labels) as int32, without a copy.

    Returns
    -------
    Volume
        ``voxels``, an array of shape (z, y, x) in the file's voxel type (host byte
        order), holding the library's buffer without a copy; ``voxel_size``, the (x, y, z)
        voxel sizes in mm (1.0 where the file's trailer lacks them, with a UserWarning
        naming the file). It unpacks as ``voxels, voxel_size``.

    Raises
    ------
    FileNotFoundError
        The file cannot be opened.
    velk.FileError
        The file is too short, truncated, of an unknown type or not of `dtype` (a
        ValueError).
    OverflowError
        With dtype int32, a voxel is 2**31 or more.
    MemoryError
        The voxels do not fit in memory.

    See Also
    --------
    write_ct, read : any format by its name, with its geometry.
    ct_slices : the slices of a volume larger than memory.

    Notes
    -----
    The GIL is released while reading.

    Examples
    --------
    >>> velk.write_ct("scan.ct", np.full((2, 3, 4), 7, np.uint16), voxel_size=(0.5, 0.5, 1))
    >>> voxels, voxel_size = velk.read_ct("scan.ct")
    >>> voxels.shape, voxels.dtype, voxel_size
    ((2, 3, 4), dtype('uint16'), (0.5, 0.5, 1.0))
    """
    if dtype is not None and np.dtype(dtype) == np.int32:
        with raw_hint(path):
            voxels, voxel_size = _velk.read_ct(path, np.uint32)
        if voxels.size and voxels.max() > _args.INT_MAX:
            raise OverflowError(f"{os.fsdecode(path)} holds voxels over 2**31 - 1, which int32 "
                                "does not hold: read it as uint32")
        return Volume(voxels.view(np.int32), voxel_size)
    with raw_hint(path):
        return _velk.read_ct(path, dtype)


@contextlib.contextmanager
def raw_hint(path, advice="{name} is not a CT file ({error})"):
    """Says "dimensions needed for a RAW file: " and `advice` (which may name the file
    and the error) when a file named *.raw fails to read as a CT file or to open by its
    name, keeping the reader's error as the cause."""
    try:
        yield
    except _velk.FileError as error:
        name = error.path or ""
        if error.kind not in ("TooShort", "Truncated", "WrongType", "InvalidDimensions") or \
                not name.lower().endswith(".raw"):
            raise
        raise _file_error("dimensions needed for a RAW file: " +
                          advice.format(name=name, error=error), error.kind, name) from error


def _ct_voxels(array):
    """`array` with int32 voxels given as the 32-bit CT type (uint32, a view): ValueError
    for a negative one."""
    if isinstance(array, np.ndarray) and array.dtype.kind == "i" and array.dtype.itemsize == 4:
        if array.size and array.min() < 0:
            raise ValueError("array holds negative int32 values; CT files hold 32-bit voxels "
                             "0..2**32 - 1")
        return array.view(array.dtype.str.replace("i", "u"))
    return array


def write_ct(path: _Path, array: npt.ArrayLike, voxel_size: Optional[_Sizes] = None, *,
             spacing: Optional[_Sizes] = None) -> None:
    """Write a whole CT volume file, replacing `path` only once every byte is written.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        The CT file.
    array : array_like, shape (z, y, x)
        uint8, uint16, uint32, float32 or float64 voxels, or non-negative int32 (labels,
        as velk.label returns them), written as the 32-bit type. An array that is not
        C-contiguous or not in host byte order is copied once.
    voxel_size : (float, float, float), optional
        The (x, y, z) voxel sizes, mm, each positive and finite; 1.0 each by default.
    spacing : (float, float, float), optional
        The voxel sizes in array order (z, y, x); give voxel_size or spacing, not both.

    Raises
    ------
    TypeError
        Another dtype, or both voxel_size and spacing.
    ValueError
        An array that is not 3-D, negative int32 voxels, or a voxel size that is not
        positive and finite.
    velk.FileError
        A dimension over 65535, or a file that cannot be created or written.

    See Also
    --------
    read_ct, write : NIfTI, NRRD or MetaImage by the file's name, with geometry.
    CTSliceWriter : a CT file written slice by slice.

    Notes
    -----
    The GIL is released while writing.

    Examples
    --------
    >>> labels = np.zeros((4, 4, 4), np.int32)
    >>> labels[1:3, 1:3, 1:3] = 1
    >>> velk.write_ct("labels.ct", labels)
    >>> int(velk.read_ct("labels.ct", dtype=np.int32).voxels.sum())
    8
    """
    _velk.write_ct(path, _ct_voxels(array), _args.voxel_size(voxel_size, spacing))


_ORDERS = {"=": "=", "native": "=", "|": "=", "<": "<", "little": "<", ">": ">", "big": ">"}
_HOST = "<" if sys.byteorder == "little" else ">"


def raw_type(dtype, byteorder):
    """(dtype in host order, '<', '>' or '=') of a RAW voxel type and the byte order of
    the file. An explicit order in the dtype ('>u2', or a dtype of the other order)
    gives the file's when byteorder is '=' or 'native', and must be byteorder's
    otherwise: ValueError when they contradict."""
    if not isinstance(byteorder, str) or byteorder not in _ORDERS:
        raise ValueError("byteorder must be '=', '<', '>', 'native', 'little' or 'big', "
                         f"not {byteorder!r}")
    order = _ORDERS[byteorder]
    try:
        checked = np.dtype(dtype)
    except TypeError:
        checked = None
    if checked is None or checked.kind not in "ui" or checked.itemsize > 2:
        raise TypeError(f"RAW voxels must be uint8, int8, uint16 or int16, not {dtype!r}")
    own = checked.byteorder if checked.byteorder in "<>" else "="
    if isinstance(dtype, str) and dtype[:1] in "<>=!":
        own = {"!": ">", "=": _HOST}.get(dtype[0], dtype[0])
    if checked.itemsize > 1 and own != "=":
        if order != "=" and own != order:
            raise ValueError(f"the byte order of dtype {dtype!r} contradicts byteorder "
                             f"{byteorder!r}")
        order = own
    return checked.newbyteorder("="), order


def _file_error(message, kind, path):
    error = _velk.FileError(message)
    error.kind, error.path = kind, path
    return error


def check_raw_size(path, dim_x, dim_y, dtype, whole=True, stacklevel=3):
    """Warns (UserWarning) when the RAW file's size is not a whole number of slices;
    with `whole`, velk.FileError (TooShort) when it is less than one slice. Nothing when
    the file cannot be measured or the dimensions are not positive: the reader reports
    those."""
    if dim_x < 1 or dim_y < 1:
        return
    try:
        size = os.stat(path).st_size
    except (OSError, ValueError, TypeError):
        return
    name = os.fsdecode(path)
    slice_bytes = dim_x * dim_y * dtype.itemsize
    if whole and size < slice_bytes:
        raise _file_error(f"File {name} holds {size} bytes, less than one slice of {dim_x} x "
                          f"{dim_y} {dtype} voxels ({slice_bytes} bytes)", "TooShort", name)
    if size % slice_bytes and size > slice_bytes:
        warnings.warn(f"{name}: {size} bytes are not a whole number of {dim_x} x {dim_y} "
                      f"{dtype} slices; the last {size % slice_bytes} bytes are not read",
                      UserWarning, stacklevel=stacklevel)


def read_raw(
    path: _Path,
    dim_x: int,
    dim_y: int,
    dim_z: Optional[int] = None,
    dtype: npt.DTypeLike = "uint8",
    byteorder: str = "=",
    voxel_size: Optional[_Sizes] = None,
    *,
    spacing: Optional[_Sizes] = None,
) -> Volume:
    """Read a RAW volume file: headerless voxels, slices of dim_x * dim_y voxels, x fastest.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        The RAW file.
    dim_x, dim_y : int
        Voxels per row and rows per slice.
    dim_z : int, optional
        Slices to read; None (the default) reads as many whole slices as the file holds.
    dtype : dtype, optional
        uint8 (the default), int8, uint16 or int16.
    byteorder : str, optional
        The order of 16-bit voxels in the file: '=' or 'native' (the host's, the default),
        '<' or 'little', '>' or 'big'. A dtype with an explicit order ('>u2') gives it too,
        and must then agree with `byteorder`.
    voxel_size : (float, float, float), optional
        The (x, y, z) voxel sizes to report (RAW files hold none); (1, 1, 1) if None.
    spacing : (float, float, float), optional
        The voxel sizes in array order (z, y, x); give voxel_size or spacing, not both.

    Returns
    -------
    Volume
        ``voxels`` of shape (z, y, x) in host byte order, holding the library's buffer
        without a copy, and ``voxel_size`` as given.

    Warns
    -----
    UserWarning
        The file's size is not a whole number of slices (the warning names the file).

    Raises
    ------
    FileNotFoundError
        The file is missing.
    velk.FileError
        The file holds fewer voxels than asked for (with dim_z None, less than one slice).
    TypeError
        Another dtype.
    ValueError
        A dtype whose byte order contradicts `byteorder`, or a voxel size that is not
        positive and finite.

    See Also
    --------
    write_raw, raw_slices, numpy.fromfile

    Notes
    -----
    The GIL is released while reading.

    Examples
    --------
    >>> velk.write_raw("scan.raw", np.arange(24, dtype=">u2").reshape(2, 3, 4), "big")
    >>> voxels = velk.read_raw("scan.raw", 4, 3, dtype="uint16", byteorder="big").voxels
    >>> voxels.shape, int(voxels[1, 2, 3])
    ((2, 3, 4), 23)
    """
    dim_x = _args.integer(dim_x, "dim_x")
    dim_y = _args.integer(dim_y, "dim_y")
    dim_z = _args.optional_integer(dim_z, "dim_z", 0)
    dtype, byteorder = raw_type(dtype, byteorder)
    voxel_size = _args.voxel_size(voxel_size, spacing)
    check_raw_size(path, dim_x, dim_y, dtype, whole=dim_z is None)
    return _velk.read_raw(path, dim_x, dim_y, dim_z, dtype, byteorder, voxel_size)


def write_raw(path: _Path, array: npt.ArrayLike, byteorder: str = "=") -> None:
    """Write the voxels of a 3-D array as a RAW file (no header).

    Parameters
    ----------
    path : str, bytes or os.PathLike
        The RAW file.
    array : array_like, shape (z, y, x)
        uint8, int8, uint16 or int16 voxels. An array that is not C-contiguous or not in
        host byte order is copied once.
    byteorder : str, optional
        The order of 16-bit voxels in the file: '=' or 'native' (the default), '<' or
        'little', '>' or 'big'.

    Raises
    ------
    TypeError
        Another dtype.
    ValueError
        Another byte order.
    velk.FileError
        The file cannot be created or written.

    See Also
    --------
    read_raw, numpy.ndarray.tofile

    Notes
    -----
    The GIL is released while writing.

    Examples
    --------
    >>> velk.write_raw("mask.raw", np.ones((2, 2, 2), np.uint8))
    >>> import os; os.path.getsize("mask.raw")
    8
    """
    if not isinstance(byteorder, str) or byteorder not in _ORDERS:
        raise ValueError("byteorder must be '=', '<', '>', 'native', 'little' or 'big', "
                         f"not {byteorder!r}")
    _velk.write_raw(path, array, byteorder)


def ct_slices(path: _Path) -> Iterator[Tuple[int, np.ndarray]]:
    """Iterate the slices of a CT file in order, one (y, x) array at a time.

    A volume larger than memory is walked a slice at a time. The file is opened (raising
    and warning as read_ct) before the first slice and closed after the last.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        The CT file.

    Yields
    ------
    z : int
        The slice's index.
    slice : numpy.ndarray, shape (y, x)
        A new array of the file's voxel type.

    See Also
    --------
    CTSliceReader : slices in any order.
    volume_slices : any format by its name.

    Examples
    --------
    >>> velk.write_ct("scan.ct", np.arange(8, dtype=np.uint8).reshape(2, 2, 2))
    >>> [(z, int(s.sum())) for z, s in velk.ct_slices("scan.ct")]
    [(0, 6), (1, 22)]
    """
    with raw_hint(path):
        return _velk.ct_slices(path)


def array_size(path: _Path) -> Tuple[int, int]:
    """The size (rows, columns) of a two-dimensional array in a text file.

    Rows is the number of newline characters, columns the number of fields of the first
    row split at single spaces. Values are not read.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        The text file.

    Returns
    -------
    (int, int)
        Rows and columns.

    Raises
    ------
    FileNotFoundError
        The file is missing.
    velk.FileError
        The file cannot be read (a directory).

    See Also
    --------
    numpy.loadtxt

    Examples
    --------
    >>> with open("table.txt", "w") as f:
    ...     _ = f.write("1 2 3\\n4 5 6\\n")
    >>> velk.array_size("table.txt")
    (2, 3)
    """
    return _velk.array_size(path)


class SliceIndexing:
    """r[z] for the slice readers: slice z, negative z counted from the end; IndexError
    outside the volume. r[a:b] (any step) gives slices a..b-1 as one (z, y, x) array,
    and r[a:b, y0:y1, x0:x1] (or any numpy index after the first) the same cut, so that
    dask.array.from_array(r) reads slabs; only the slices asked for are read."""

    __slots__ = ()

    def __getitem__(self, key) -> np.ndarray:
        rest = ()
        if isinstance(key, tuple):
            if len(key) == 0:
                key = slice(None)
            elif key[0] is Ellipsis:
                key, rest = slice(None), (Ellipsis,) + key[1:]
            else:
                key, rest = key[0], key[1:]
        if isinstance(key, slice):
            start, stop, step = key.indices(len(self))
            if step == 1:
                slab = self.read_slices(start, max(0, stop - start))
            else:
                zs = range(start, stop, step)
                slab = np.empty((len(zs),) + tuple(self.shape[1:]), dtype=self.dtype)
                for i, z in enumerate(zs):
                    slab[i] = self.read(z)
            return slab[(slice(None),) + rest] if rest else slab
        plane = self.read(_slice_index(key, len(self)))
        return plane[rest] if rest else plane


class CTSliceReader(SliceIndexing, _velk.CTSliceReader):
    """A CT file open for reading slice by slice, in any order.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        The CT file. Raises as read_ct when it cannot be opened, its header read or its
        voxels are not all there; warns as read_ct when its trailer lacks voxel sizes.

    Attributes
    ----------
    shape : (int, int, int)
        (z, y, x).
    dtype : numpy.dtype
        The file's voxel type.
    voxel_size : (float, float, float)
        (x, y, z), mm.

    Notes
    -----
    ``len(r)`` is the number of slices; ``r.read(z)`` gives slice z, 0 <= z < len(r), as a
    new (y, x) array (velk.FileError for a slice outside the volume or truncated in the
    file); ``r[z]`` slice z, negative z counted from the end (IndexError outside the
    volume); ``iter(r)`` (z, slice) for every slice in order; ``r.close()`` closes the file
    (also on leaving a with block), after which reads raise ValueError. Reads release the
    GIL; threads may share a reader.

    See Also
    --------
    ct_slices, read_ct, SliceReader : any format by its name.

    Examples
    --------
    >>> velk.write_ct("scan.ct", np.arange(24, dtype=np.uint16).reshape(2, 3, 4))
    >>> with velk.CTSliceReader("scan.ct") as reader:
    ...     print(reader.shape, len(reader), int(reader[-1][2, 3]))
    (2, 3, 4) 2 23
    """

    def __init__(self, path: _Path) -> None:
        with raw_hint(path):
            super().__init__(path)


class RAWSliceReader(SliceIndexing, _velk.RAWSliceReader):
    """A RAW file open for reading slice by slice, in any order.

    The file holds headerless voxels, slices of dim_x * dim_y voxels, x fastest; it is read
    as as many whole slices as it holds (a UserWarning when its size is not a whole number
    of slices).

    Parameters
    ----------
    path : str, bytes or os.PathLike
        The RAW file. Raises as read_raw when it cannot be opened or measured.
    dim_x, dim_y : int
        Voxels per row and rows per slice.
    dtype : dtype, optional
        uint8 (the default), int8, uint16 or int16.
    byteorder : str, optional
        As for read_raw.
    voxel_size : (float, float, float), optional
        The (x, y, z) voxel sizes to report; (1, 1, 1) if None.
    spacing : (float, float, float), optional
        The voxel sizes in array order (z, y, x); give voxel_size or spacing, not both.

    Attributes
    ----------
    shape : (int, int, int)
        (z, y, x).
    dtype : numpy.dtype
        The voxels' type in host byte order.
    voxel_size : (float, float, float)
        (x, y, z), as given.

    Notes
    -----
    ``len(r)``, ``r.read(z)``, ``r[z]``, ``iter(r)`` and ``r.close()`` as for CTSliceReader;
    slices come in host byte order. Reads release the GIL; threads may share a reader.

    See Also
    --------
    raw_slices, read_raw

    Examples
    --------
    >>> velk.write_raw("scan.raw", np.arange(24, dtype=np.uint8).reshape(2, 3, 4))
    >>> with velk.RAWSliceReader("scan.raw", 4, 3) as reader:
    ...     print(reader.shape, int(reader.read(1)[0, 0]))
    (2, 3, 4) 12
    """

    def __init__(self, path: _Path, dim_x: int, dim_y: int, dtype: npt.DTypeLike = "uint8",
                 byteorder: str = "=", voxel_size: Optional[_Sizes] = None, *,
                 spacing: Optional[_Sizes] = None) -> None:
        dim_x = _args.integer(dim_x, "dim_x")
        dim_y = _args.integer(dim_y, "dim_y")
        dtype, byteorder = raw_type(dtype, byteorder)
        voxel_size = _args.voxel_size(voxel_size, spacing)
        check_raw_size(path, dim_x, dim_y, dtype)
        super().__init__(path, dim_x, dim_y, dtype, byteorder, voxel_size)


def raw_slices(path: _Path, dim_x: int, dim_y: int, dtype: npt.DTypeLike = "uint8",
               byteorder: str = "=") -> Iterator[Tuple[int, np.ndarray]]:
    """Iterate the slices of a RAW file in order, one (y, x) array at a time.

    The file is opened (raising as read_raw) before the first slice and closed after the
    last.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        The RAW file.
    dim_x, dim_y : int
        Voxels per row and rows per slice.
    dtype : dtype, optional
        uint8 (the default), int8, uint16 or int16.
    byteorder : str, optional
        As for read_raw.

    Yields
    ------
    z : int
        The slice's index.
    slice : numpy.ndarray, shape (y, x)
        A new array in host byte order.

    See Also
    --------
    RAWSliceReader, ct_slices

    Examples
    --------
    >>> velk.write_raw("scan.raw", np.arange(16, dtype=np.uint8).reshape(4, 2, 2))
    >>> [int(s.max()) for z, s in velk.raw_slices("scan.raw", 2, 2)]
    [3, 7, 11, 15]
    """
    return _velk.slices(RAWSliceReader(path, dim_x, dim_y, dtype, byteorder))


def _slice_index(z, count):
    """Slice z of `count`, negative z counted from the end; IndexError outside."""
    index = operator.index(z)
    if index < 0:
        index += count
    if not 0 <= index < count:
        raise IndexError(f"slice {z} is outside the volume's {count} slices")
    return index


class CTSliceWriter(_velk.CTSliceWriter):
    """A CT file written slice by slice, to a temporary file beside `path`.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        The CT file, replaced only once all of it is written.
    dtype : dtype
        uint8, uint16, uint32, float32 or float64 (else TypeError).
    shape : (int, int, int)
        (z, y, x), each 0..65535 (else velk.FileError).
    voxel_size : (float, float, float), optional
        (x, y, z), mm, each positive and finite; (1, 1, 1) if None.
    spacing : (float, float, float), optional
        The voxel sizes in array order (z, y, x); give voxel_size or spacing, not both.

    Notes
    -----
    ``w.write(slice)`` writes the next slice, a (y, x) array of the writer's dtype
    (TypeError for another dtype, ValueError for another shape). ``w.close()`` writes the
    voxel sizes, checks every write and renames the file over `path`; it raises
    velk.FileError when fewer than z slices were written or a write failed, leaving `path`
    untouched. ``w.abort()`` removes the temporary file. In a with block the writer closes
    on leaving it and aborts when it raises. Writes release the GIL; threads may share a
    writer.

    See Also
    --------
    write_ct, CTSliceReader

    Examples
    --------
    >>> with velk.CTSliceWriter("out.ct", np.uint8, (3, 2, 2)) as out:
    ...     for z in range(3):
    ...         out.write(np.full((2, 2), z, np.uint8))
    >>> velk.read_ct("out.ct").voxels[:, 0, 0]
    array([0, 1, 2], dtype=uint8)
    """

    def __init__(self, path: _Path, dtype: npt.DTypeLike, shape: Tuple[int, int, int],
                 voxel_size: Optional[_Sizes] = None, *,
                 spacing: Optional[_Sizes] = None) -> None:
        if isinstance(shape, (str, bytes)) or len(shape) != 3:
            raise ValueError("shape must be (z, y, x)")
        shape = [_args.integer(d, "shape", 0) for d in shape]
        super().__init__(path, dtype, shape, _args.voxel_size(voxel_size, spacing))

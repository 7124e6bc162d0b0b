"""Volume files of every format with their geometry (CT, NIfTI .nii and .nii.gz, and
the others of velk's volume formats), chosen by the file name's extension, over the
compiled functions of velk._velk."""

from __future__ import annotations

import math
import os
from typing import Callable, Iterator, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import _args, _dicom, _velk
from ._progress import reporting
from ._velk import Volume

__all__ = ["read", "write", "volume_count", "iter_volumes"]

_Path = Union[str, bytes, os.PathLike]
_Sizes = Tuple[float, float, float]
_IDENTITY = ((1.0, 0.0, 0.0), (0.0, 1.0, 0.0), (0.0, 0.0, 1.0))


def _volume_folder(path):
    """Whether the folder `path` is a volume of its own (an OME-Zarr folder, or a stack of
    TIFF pages) rather than a DICOM series."""
    name = os.fsdecode(os.fspath(path)).rstrip("/").lower()
    if name.endswith(".zarr"):
        return True
    return any(entry.lower().endswith((".tif", ".tiff")) and not entry.startswith(".")
               for entry in os.listdir(path))


def read(
    path: Union[_Path, Sequence[_Path]],
    scale: bool = False,
    series: Optional[str] = None,
    read_irregular: bool = False,
    invert_monochrome1: bool = False,
    volume: Optional[int] = None,
    level: int = 0,
) -> Volume:
    """Read a whole volume file, its format chosen by its extension, or a DICOM series.

    Parameters
    ----------
    path : str, bytes or os.PathLike, or a list of them
        A .ct, .nii, .nii.gz, .nrrd, .nhdr, .mha, .mhd, .tif, .tiff, .ome.tif, .zarr or
        .ome.zarr file (RAW files need velk.read_raw); a folder or glob pattern
        (``"slices/*.tif"``) of single-page TIFF files, read in natural order; or a DICOM
        series: a folder, a file of the series (.dcm, .dicom or any name that starts as
        DICOM files do), or a list of files. TIFF voxel sizes come from OME-XML or
        ImageJ's metadata, OME-Zarr's from its level 0 scale and translation, in mm.
    scale : bool, optional
        Apply the file's slope and intercept (NIfTI's scl_slope, scl_inter): the voxels are
        then float32 (float64 for float64, int32 and uint32 files). By default the voxels
        keep the file's type, never widened.
    series : str, optional
        DICOM: a key or UID of velk.dicom_series, needed when the folder holds several
        series (velk.FileError "SeveralSeries" or "MixedSlices" lists them).
    read_irregular : bool, optional
        DICOM: read a series with a gap, irregular spacing or a gantry tilt (velk.FileError
        "SliceGap", "IrregularSpacing", "GantryTilt" otherwise) anyway, with a UserWarning
        stating the geometry given; duplicate positions ("DuplicateSlice") are always
        refused.
    invert_monochrome1 : bool, optional
        DICOM: MONOCHROME1 slices inverted into MONOCHROME2.
    volume : int, optional
        Volume k of a 4-D NIfTI series, 0 <= k < velk.volume_count(path); a series read
        without it raises velk.FileError naming the option. 0 is the only volume of any
        other file.
    level : int, optional
        The pyramid level of an OME-Zarr group: 0 (the default) is full resolution, k the
        group's k-th dataset, with that level's own voxel size and origin; velk.FileError
        "BadSlice" for a level the file does not hold (any level but 0 of other formats).

    Returns
    -------
    Volume
        ``voxels`` (z, y, x) of the file's voxel type in host byte order, holding the
        library's buffer without a copy; ``voxel_size`` (x, y, z) in mm; ``origin`` (x, y,
        z, mm) and ``direction`` (3 x 3, column c the unit vector of voxel axis x, y, z), in
        LPS as ITK and DICOM (NIfTI's RAS is converted). It unpacks as ``voxels,
        voxel_size``. A DICOM series gives Hounsfield units (every slice's RescaleSlope
        and RescaleIntercept applied): int16 when every value fits, float32 otherwise,
        the stored type when nothing is rescaled; its slices sorted by
        ImagePositionPatient, its geometry from ImageOrientationPatient.

    Raises
    ------
    FileNotFoundError
        The file cannot be opened.
    velk.FileError
        An unknown extension, a header that lies (sizes beyond the file, a type that does
        not match its width, overflowing dimensions, an unknown code: the message names the
        field) or damaged data (a ValueError); for DICOM the kinds above, and
        "Unsupported" for what this velk does not decode (JPEG 2000 without OpenJPEG, or
        DICOM at all).
    MemoryError
        The voxels do not fit in memory.

    See Also
    --------
    write, SliceReader, dicom_series, nibabel.load

    Notes
    -----
    The GIL is released while reading.

    Examples
    --------
    >>> velk.write("head.nii.gz", np.zeros((2, 3, 4), np.int16), voxel_size=(0.5, 0.5, 1.5),
    ...            origin=(10, 20, 30))
    >>> head = velk.read("head.nii.gz")
    >>> head.voxels.dtype, head.voxel_size, head.origin
    (dtype('int16'), (0.5, 0.5, 1.5), (10.0, 20.0, 30.0))
    """
    if (isinstance(path, (list, tuple)) or series is not None or read_irregular or
            invert_monochrome1 or (os.path.isdir(path) and not _volume_folder(path))):
        return _dicom.read_dicom(path, series, read_irregular, invert_monochrome1)
    index = -1 if volume is None else _args.integer(volume, "volume", 0)
    level = _args.integer(level, "level", 0)
    voxels, voxel_size, origin, direction, _, _ = _velk.read(path, bool(scale), index, level)
    return Volume(voxels, voxel_size, origin, direction)


def volume_count(path: _Path) -> int:
    """The number of 3-D volumes in a volume file.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        A volume file of any format velk.read reads.

    Returns
    -------
    int
        A 4-D NIfTI series' count (the product of dim[4..7]); 1 for every other file.

    Raises
    ------
    FileNotFoundError, velk.FileError
        As velk.SliceReader raises them; only the header is read.

    See Also
    --------
    iter_volumes, read

    Examples
    --------
    >>> velk.write("one.nii", np.zeros((2, 3, 4), np.uint8))
    >>> velk.volume_count("one.nii")
    1
    """
    from ._volume_slices import SliceReader

    with SliceReader(path, volume=0) as reader:
        return reader.volumes


def iter_volumes(path: _Path, scale: bool = False) -> Iterator[Volume]:
    """The volumes of a file (a 4-D NIfTI series) in order, one in memory at a time.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        A volume file of any format velk.read reads.
    scale : bool, optional
        As for velk.read.

    Returns
    -------
    iterator of Volume
        velk.read(path, scale, volume=k) for k = 0..volume_count(path) - 1.

    See Also
    --------
    volume_count, read

    Examples
    --------
    >>> velk.write("one.nii", np.ones((2, 3, 4), np.uint8))
    >>> [int(v.voxels.sum()) for v in velk.iter_volumes("one.nii")]
    [24]
    """
    for k in range(volume_count(path)):
        yield read(path, scale, volume=k)


def write(
    path: _Path,
    array: Union[npt.ArrayLike, Volume],
    voxel_size: Optional[Sequence[float]] = None,
    origin: Optional[Sequence[float]] = None,
    direction: Optional[Sequence[Sequence[float]]] = None,
    compress: bool = False,
    *,
    spacing: Optional[Sequence[float]] = None,
    progress: Union[bool, Callable[[int, int], object]] = False,
    pyramid: Optional[str] = None,
    codec: Optional[str] = None,
    level: Optional[int] = None,
    shuffle: str = "byte",
) -> None:
    """Write a whole volume file in the format of its extension.

    `path` is replaced only once every byte is written. TIFF names (.tif, .tiff) give a
    multi-page BigTIFF, one uncompressed page a slice, with ImageJ's metadata (unit
    micron, spacing), which ImageJ and tifffile read with the voxel size. OME-Zarr names
    (.zarr, .ome.zarr) give a folder of NGFF 0.4 metadata (axes z, y, x in millimeter,
    scale and translation) and one level of 64 x 128 x 128 chunks.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        A .ct, .nii, .nii.gz, .nrrd, .nhdr, .mha, .mhd, .tif, .tiff, .zarr or .ome.zarr
        file.
    array : array_like, shape (z, y, x), or Volume
        uint8, int8, uint16, int16, uint32, int32, float32 or float64 voxels (CT files:
        uint8, uint16, uint32, float32, float64). A C-order array is written as it is,
        without a transpose or a copy; one that is not C-contiguous or not in host byte
        order is copied once. A Volume (velk.read's result) is written with its voxel
        sizes, origin and direction, each unless given here too: ``velk.write(path,
        velk.read(other))`` keeps the geometry with the voxels.
    voxel_size : (float, float, float), optional
        The (x, y, z) voxel sizes, mm, each positive and finite; (1, 1, 1) if None (and no
        Volume gives them).
    origin : (float, float, float), optional
        The (x, y, z) LPS position in mm of the centre of voxel (0, 0, 0), finite; zeros if
        None.
    direction : 3 x 3 array_like, optional
        direction[r][c] = LPS component r of the unit vector of voxel axis c (0: x, 1: y,
        2: z); the identity if None. Each column must be a unit vector (length 1 within
        1e-3; it is then scaled to length 1, so that every format stores the same) and the
        columns independent: a direction scaled by the voxel sizes, or a zero, NaN or
        singular one, raises ValueError. NIfTI files store it as RAS sform and qform.
    compress : bool, optional
        Compress the voxels of NRRD (.nrrd, .nhdr: gzip) and MetaImage (.mha, .mhd: zlib)
        files and OME-Zarr chunks (zlib); NIfTI files follow the name (.nii.gz), CT and
        TIFF files are never compressed.
    spacing : (float, float, float), optional
        The voxel sizes in the array's axis order (z, y, x), as scipy and skimage take
        them; give voxel_size or spacing, not both.
    progress : bool or callable, optional
        As for velk.label_file: the slices written, told between blocks of about 512 MiB.
        Ctrl-C stops the writing between blocks too, and `path` is then left as it was.
    pyramid : {None, "mean", "mode"}, optional
        OME-Zarr only: also write levels 1, 2, ..., each halving the one below in every
        axis (odd sizes rounded up) until an axis is below a chunk (64 x 128 x 128), one
        multiscales dataset a level with its own scale and translation (read back with
        velk.read(path, level=k)). "mean" for intensities: each voxel the mean of its
        2 x 2 x 2 block, integers rounded half up; "mode" for label images: the block's
        most frequent label, ties to its first voxel in (z, y, x) order, so that no label
        is invented.
    codec : {None, "raw", "zlib", "blosc-lz4", "blosc-lz4hc", "blosc-zstd", "blosc-zlib"}, optional
        OME-Zarr only: the chunks' compressor, which zarr-python (numcodecs) reads; None
        (the default) follows `compress` (zlib, or raw chunks). The blosc codecs compress
        with the named compressor inside blosc, and need a velk built with blosc.
    level : int, optional
        The codec's level, 0..9; by default 1 for zlib, 5 for blosc (numcodecs' default).
    shuffle : {"byte", "bit", "none"}, optional
        Blosc codecs only: group byte i (or bit i) of every voxel together before
        compressing, which helps voxels wider than a byte; "byte" by default.

    Raises
    ------
    TypeError
        Another dtype, a bad argument, or both voxel_size and spacing.
    ValueError
        Naming the argument: an array that is not 3-D, a voxel size that is not positive
        and finite, an origin that is not finite, or a direction that is not 3 x 3 or not
        as above.
    velk.FileError
        An unknown extension, a type the format does not hold, or a file that cannot be
        written.

    See Also
    --------
    read, write_ct, nibabel.save

    Notes
    -----
    The GIL is released while writing.

    Examples
    --------
    >>> velk.write("cells.ome.zarr", np.arange(24, dtype=np.uint16).reshape(2, 3, 4),
    ...            codec="blosc-zstd", shuffle="bit")
    >>> int(velk.read("cells.ome.zarr").voxels.sum())
    276
    >>> flip = ((-1, 0, 0), (0, 1, 0), (0, 0, 1))
    >>> velk.write("mask.nrrd", np.ones((2, 2, 2), np.uint8), direction=flip, compress=True)
    >>> velk.read("mask.nrrd").direction[0]
    (-1.0, 0.0, 0.0)
    """
    if isinstance(array, Volume):
        if voxel_size is None and spacing is None:
            voxel_size = array.voxel_size
        origin = array.origin if origin is None else origin
        direction = array.direction if direction is None else direction
        array = array.voxels
    size = _args.voxel_size(voxel_size, spacing)
    where = _args.triple((0.0, 0.0, 0.0) if origin is None else origin, "origin")
    if not all(math.isfinite(v) for v in where):
        raise ValueError(f"origin must be finite, not {where}")
    matrix = _unit_direction(_IDENTITY if direction is None else direction)
    reductions = {None: 0, "mean": 1, "mode": 2}
    if not isinstance(pyramid, (str, type(None))) or pyramid not in reductions:
        raise ValueError(f'pyramid must be None, "mean" or "mode", not {pyramid!r}')
    zarr = _args.zarr_compression(codec, level, shuffle)
    with reporting(progress, "write") as report:
        _velk.write(path, array, size, where, tuple(matrix.ravel().tolist()), bool(compress),
                    report, reductions[pyramid], zarr)


def _unit_direction(direction):
    """`direction` as a 3 x 3 float64 array of unit columns, checked as velk.write
    documents."""
    try:
        matrix = np.array(direction, dtype=np.float64)
    except (TypeError, ValueError):
        raise TypeError(f"direction must be 3 x 3 numbers, not {direction!r:.40}") from None
    if matrix.shape != (3, 3):
        raise ValueError(f"direction must be 3 x 3, not of shape {matrix.shape}")
    if not np.isfinite(matrix).all():
        raise ValueError("direction must hold finite numbers")
    lengths = np.sqrt((matrix**2).sum(axis=0))
    for axis, length in enumerate(lengths):
        if abs(length - 1) > 1e-3:
            raise ValueError(f"direction's column {axis} (voxel axis {'xyz'[axis]}) must be a "
                             f"unit vector, not of length {length:.6g}")
    matrix /= lengths
    if abs(np.linalg.det(matrix)) < 1e-6:
        raise ValueError("direction must be invertible: its columns are not independent")
    return matrix

"""Volume files of every format read slice by slice (NIfTI, NRRD, MetaImage, CT), chosen
by the file name's extension, over the compiled reader velk._velk.SliceReader."""

from __future__ import annotations

import os
from typing import Iterator, Optional, Tuple, Union

import numpy as np

from . import _args, _velk
from ._files import SliceIndexing, raw_hint

__all__ = ["SliceReader", "volume_slices"]

_Path = Union[str, bytes, os.PathLike]

# What to do with a RAW file, which holds no dimensions.
_RAW_ADVICE = "open {name} with velk.RAWSliceReader(path, dim_x, dim_y, dtype)"


class SliceReader(SliceIndexing, _velk.SliceReader):
    """A volume file of any format open for reading slice by slice, in any order.

    Its format is chosen by its extension (.ct, .nii, .nii.gz, .nrrd, .nhdr, .mha, .mhd,
    .tif, .tiff, .ome.tif, .zarr, .ome.zarr; a folder or glob pattern of single-page TIFF
    files; a folder or a file of a DICOM series, as velk.read takes them; any other name
    is read as CT, as file_statistics reads it). It has the interface of
    velk.CTSliceReader. The file's header is checked against its size when it is opened,
    before any voxel buffer is allocated.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        The volume file, or a DICOM folder or file of a series.
    volume : int, optional
        Volume k of a 4-D NIfTI series, 0 <= k < volumes (0 for any other file); a series
        opened without it raises velk.FileError naming the option.
    series : str, optional
        The DICOM series to read, a key or UID of velk.dicom_series (as velk.read takes
        it); `path` is then read as DICOM whatever its name. None: the only series there.
    level : int, optional
        The pyramid level of an OME-Zarr group, as velk.read takes it (0: full resolution).

    Attributes
    ----------
    shape : (int, int, int)
        (z, y, x).
    dtype : numpy.dtype
        The file's voxel type: uint8, int8, uint16, int16, uint32, int32, float32 or
        float64.
    voxel_size : (float, float, float)
        (x, y, z), mm.
    origin : (float, float, float)
        The (x, y, z) LPS position in mm of the centre of voxel (0, 0, 0).
    direction : tuple of 3 tuples of 3 floats
        direction[r][c] = LPS component r of the unit vector of voxel axis c, as
        velk.read's Volume gives them.
    ndim : int
        3.
    volumes : int
        The number of 3-D volumes in the file: a 4-D NIfTI series' count, 1 for every
        other file.

    Raises
    ------
    FileNotFoundError
        The file is missing.
    velk.FileError
        A header that lies (sizes beyond the file, an unknown code), a truncated file or a
        RAW file (which needs velk.RAWSliceReader and its dimensions); for DICOM, the
        kinds velk.read raises (SeveralSeries without `series`, BadHeader for a series
        that is not there, ...).
    ValueError
        A path with a null byte.

    Notes
    -----
    ``len(r)`` is the number of slices; ``r.read(z)`` gives slice z, 0 <= z < len(r), as a
    new (y, x) array of the file's voxel type in host byte order, unscaled (velk.FileError
    for a slice outside the volume or a read that fails); ``r[z]`` slice z, negative z
    counted from the end (IndexError outside the volume); ``r[a:b]`` slices a..b-1 as one
    (z, y, x) array read as a block, and ``r[a:b, y0:y1, x0:x1]`` (any numpy index after
    the first) cuts it further, so that ``dask.array.from_array(r)`` works; ``iter(r)`` (z, slice) for every
    slice in order; ``r.close()`` closes the file (also on leaving a with block), after
    which reads raise ValueError.
    Slices read in order are cheapest: a .nii.gz file is decompressed as it is read
    (reading backwards starts again from the beginning), while compressed NRRD and
    MetaImage voxels are decompressed whole when the file is opened; DICOM slices read in
    order are decoded ahead, a few at a time on threads. Reads release the GIL;
    threads may share a reader.

    See Also
    --------
    volume_slices, read, CTSliceReader

    Examples
    --------
    >>> velk.write("scan.mha", np.arange(24, dtype=np.int16).reshape(2, 3, 4))
    >>> with velk.SliceReader("scan.mha") as reader:
    ...     print(reader.shape, reader.dtype, int(reader[1].max()))
    (2, 3, 4) int16 23
    """

    def __init__(self, path: _Path, volume: Optional[int] = None,
                 series: Optional[str] = None, level: int = 0) -> None:
        index = -1 if volume is None else _args.integer(volume, "volume", 0)
        level = _args.integer(level, "level", 0)
        with raw_hint(path, _RAW_ADVICE):
            super().__init__(path, index, series, level)


def volume_slices(path: _Path) -> Iterator[Tuple[int, np.ndarray]]:
    """Iterate the slices of a volume file of any format in order, one (y, x) array at a time.

    The file is opened (raising as velk.SliceReader) before the first slice and closed
    after the last.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        The volume file.

    Yields
    ------
    z : int
        The slice's index.
    slice : numpy.ndarray, shape (y, x)
        A new array of the file's voxel type.

    See Also
    --------
    SliceReader, ct_slices

    Examples
    --------
    >>> velk.write("scan.nii.gz", np.arange(8, dtype=np.uint8).reshape(2, 2, 2))
    >>> [int(s.sum()) for z, s in velk.volume_slices("scan.nii.gz")]
    [6, 22]
    """
    return _velk.slices(SliceReader(path))

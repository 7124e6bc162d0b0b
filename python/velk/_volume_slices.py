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
    """A volume file open for reading slice by slice, so that a volume larger than
    memory can be walked; its format is chosen by its extension (.ct, .nii, .nii.gz,
    .nrrd, .nhdr, .mha, .mhd, .tif, .tiff, .ome.tif, .zarr, .ome.zarr; a folder or glob pattern of
    single-page TIFF files; any other name is read as CT, as file_statistics reads
    it). It has the interface of velk.CTSliceReader:

    shape       (z, y, x)
    dtype       the file's voxel type: uint8, int8, uint16, int16, uint32, int32,
                float32 or float64
    voxel_size  (x, y, z) in mm
    origin      (x, y, z) LPS position in mm of the centre of voxel (0, 0, 0), and
    direction   3 x 3, direction[r][c] = LPS component r of the unit vector of voxel
                axis c, as velk.read's Volume gives them
    len(r)      the number of slices
    r.read(z)   slice z, 0 <= z < len(r): a new (y, x) array of the file's voxel type
                in host byte order, unscaled (the file's slope and intercept are not
                applied); velk.FileError for a slice outside the volume or a read that
                fails
    r[z]        slice z, negative z counted from the end; IndexError outside the volume
    r[a:b]      slices a..b-1 as one (z, y, x) array, read as a block; r[a:b, y0:y1,
                x0:x1] and other numpy indices after the first cut it further, so that
                dask.array.from_array(r) works
    ndim        3
    volumes     the number of 3-D volumes in the file (a 4-D NIfTI series: its count;
                every other file: 1)
    iter(r)     (z, slice) for every slice in order
    r.close()   closes the file (also on leaving a with block); later reads raise
                ValueError

    volume=k opens volume k of a 4-D NIfTI series (0 <= k < volumes; 0 for any other
    file); a series opened without it raises velk.FileError naming the option.

    Slices read in order are cheapest: a .nii.gz file is decompressed as it is read
    (reading backwards starts again from the beginning), while compressed NRRD and
    MetaImage voxels are decompressed whole when the file is opened.

    Raises FileNotFoundError for a missing file, velk.FileError (a ValueError) for a
    header that lies (sizes beyond the file, an unknown code), a truncated file or a RAW
    file (which needs velk.RAWSliceReader and its dimensions), ValueError for a path with
    a null byte. The file's header is checked against its size when it is opened, before
    any voxel buffer is allocated. Reads release the GIL; threads may share a reader.
    """

    def __init__(self, path: _Path, volume: Optional[int] = None) -> None:
        index = -1 if volume is None else _args.integer(volume, "volume", 0)
        with raw_hint(path, _RAW_ADVICE):
            super().__init__(path, index)


def volume_slices(path: _Path) -> Iterator[Tuple[int, np.ndarray]]:
    """Iterates the slices of a volume file of any format in order, one (y, x) array at
    a time, as ct_slices does for CT files: for z, slice in velk.volume_slices(path).
    The file is opened (raising as velk.SliceReader) before the first slice and closed
    after the last.
    """
    return _velk.slices(SliceReader(path))

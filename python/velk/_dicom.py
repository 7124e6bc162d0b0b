"""DICOM series: the series of a folder listed as a table, and a series read whole with
its geometry, over the compiled functions of velk._velk."""

from __future__ import annotations

import os
import warnings
from typing import List, NamedTuple, Optional, Sequence, Tuple, Union

from . import _velk
from ._velk import Volume

__all__ = ["DicomSeries", "dicom_series", "read_dicom"]

_Path = Union[str, bytes, os.PathLike]
_Where = Union[_Path, Sequence[_Path]]


class DicomSeries(NamedTuple):
    """One series of velk.dicom_series, a row of its table.

    Attributes
    ----------
    key : str
        What velk.read(path, series=...) takes: the UID, or "<uid>#n" for a split.
    uid, description, modality : str
        SeriesInstanceUID, SeriesDescription and Modality ("" when absent).
    slices : int
        Files, or frames of multi-frame files.
    shape : (int, int, int)
        (z, y, x).
    voxel_size : (float, float, float)
        (x, y, z), mm; z the mean step of the sorted positions.
    origin, direction
        LPS geometry as velk.read gives it.
    files : list of str
        Sorted by position.
    problem : str
        What velk.read refuses in the series ("" when nothing).

    Examples
    --------
    >>> import os, pydicom
    >>> ct = os.path.join(os.path.dirname(pydicom.__file__), "data", "test_files",
    ...                   "dicomdirtests", "98892001", "CT5N")
    >>> row = velk.dicom_series(ct)[0]
    >>> row.modality, row.shape, row.problem
    ('CT', (5, 16, 16), '')
    """

    key: str  # what velk.read(path, series=...) takes: the UID, or "<uid>#n" for a split
    uid: str  # SeriesInstanceUID
    description: str
    modality: str
    slices: int
    shape: Tuple[int, int, int]  # (z, y, x)
    voxel_size: Tuple[float, float, float]  # (x, y, z) mm; z the mean step of positions
    origin: Tuple[float, float, float]  # LPS mm of voxel (0, 0, 0)
    direction: Tuple[Tuple[float, ...], ...]  # 3 x 3, column c the unit vector of axis c
    files: List[str]  # sorted by position
    problem: str  # what velk.read refuses in it ("" when nothing)


def _where(path):
    return list(path) if isinstance(path, (list, tuple)) else path


def dicom_series(path: _Where) -> List[DicomSeries]:
    """List the DICOM series of a folder, of a file's folder or of a list of files.

    A series is the files of one SeriesInstanceUID with one orientation and slice size;
    a UID whose files differ (a scout, a localiser) splits into rows keyed "<uid>#2",
    ... after the one of most slices. Files that are not DICOM images are skipped.

    Parameters
    ----------
    path : str, bytes or os.PathLike, or a list of them
        A folder (its files, not its subfolders), a file, or the files to list.

    Returns
    -------
    list of DicomSeries
        One row per series, sorted by key.

    Raises
    ------
    FileNotFoundError
        The path is missing.
    velk.FileError
        Kind "Unsupported" when velk was built without DICOM support.

    See Also
    --------
    read, DicomSeries

    Examples
    --------
    >>> import os, pydicom
    >>> mr = os.path.join(os.path.dirname(pydicom.__file__), "data", "test_files",
    ...                   "dicomdirtests", "98892003", "MR2")
    >>> [(row.description, row.slices) for row in velk.dicom_series(mr)][:2]
    [('T/S/C RF FAST PILOT', 1), ('T/S/C RF FAST PILOT', 1)]
    """
    return [DicomSeries(**row) for row in _velk.dicom_series(_where(path))]


def read_dicom(
    path: _Where,
    series: Optional[str] = None,
    read_irregular: bool = False,
    invert_monochrome1: bool = False,
    threads: int = 0,
) -> Volume:
    """velk.read for a DICOM series; see its docstring."""
    voxels, voxel_size, origin, direction = _velk.read_dicom(
        _where(path), series or "", bool(read_irregular), bool(invert_monochrome1), int(threads))
    if read_irregular:
        rows = dicom_series(path)
        read = [r for r in rows if r.key == series or r.uid == series and r.key == r.uid]
        for row in read if series else rows[:1] if len(rows) == 1 else []:
            if row.problem:
                warnings.warn(f"{row.problem}: read with uniform z steps of {voxel_size[2]:.4g} "
                              "mm from the first slice's position to the last", UserWarning,
                              stacklevel=3)
    return Volume(voxels, voxel_size, origin, direction)

"""velk: 3-D voxel volumes, connected-component labels and sphere meshes as numpy arrays.

Volumes are numpy arrays of shape (z, y, x), x fastest (C order); voxel sizes are
tuples (x, y, z). Functions raise exceptions and never end the interpreter: a missing
file raises FileNotFoundError, a bad, truncated or mistyped file velk.FileError (a
ValueError), a bad argument TypeError, OverflowError or ValueError naming it, an
allocation that fails MemoryError.

The submodule velk.dask (labelling of chunked Dask arrays) is imported on first use.
"""

# How the package is laid out, for a new feature: its compiled functions go in
# python/<feature>.cpp (a bind<Feature>(m) declared in bindings.h and called from
# module.cpp), typed in _velk.pyi; its public functions are Python functions in
# python/velk/_<feature>.py with real signatures, type hints and a docstring giving
# shapes, dtypes and errors, which check their arguments (_args.py) and call velk._velk;
# they are re-exported below and listed in __all__. A compiled class gets a Python
# subclass there for its signature and Python-side methods (CTSliceReader).

from ._velk import __version__, FileError, Volume
from ._files import (
    CTSliceReader,
    CTSliceWriter,
    RAWSliceReader,
    array_size,
    ct_slices,
    raw_slices,
    read_ct,
    read_raw,
    write_ct,
    write_raw,
)
from ._dicom import DicomSeries, dicom_series
from ._histogram import histogram
from ._label import LabelFileResult, label, label_file
from ._label_surfaces import extract_label, label_surfaces, save_label_meshes
from ._mesh import icosphere
from ._mesh_filters import decimate, smooth_mesh
from ._morphology import (
    closing,
    dilate,
    distance_transform,
    erode,
    erode_labels,
    expand_labels,
    fill_holes,
    fill_holes_file,
    morphology_file,
    opening,
)
from ._statistics import dust, file_statistics, largest_k, statistics, threshold
from ._surfaces import isosurface, isosurface_file, load_mesh, mesh_defects, save_mesh
from ._volume_slices import SliceReader, volume_slices
from ._volumes import iter_volumes, read, volume_count, write

__all__ = [
    "FileError",
    "Volume",
    "read",
    "volume_count",
    "iter_volumes",
    "write",
    "CTSliceReader",
    "CTSliceWriter",
    "RAWSliceReader",
    "SliceReader",
    "DicomSeries",
    "dicom_series",
    "array_size",
    "ct_slices",
    "extract_label",
    "raw_slices",
    "volume_slices",
    "histogram",
    "icosphere",
    "isosurface",
    "isosurface_file",
    "label",
    "label_file",
    "LabelFileResult",
    "label_surfaces",
    "save_label_meshes",
    "load_mesh",
    "mesh_defects",
    "decimate",
    "smooth_mesh",
    "read_ct",
    "read_raw",
    "save_mesh",
    "write_ct",
    "write_raw",
    "statistics",
    "file_statistics",
    "threshold",
    "dust",
    "largest_k",
    "distance_transform",
    "fill_holes",
    "dilate",
    "erode",
    "opening",
    "closing",
    "expand_labels",
    "erode_labels",
    "fill_holes_file",
    "morphology_file",
]


def __getattr__(name):
    # velk.dask needs Dask: imported only when asked for.
    if name == "dask":
        import importlib

        return importlib.import_module(".dask", __name__)
    raise AttributeError("module 'velk' has no attribute %r" % name)

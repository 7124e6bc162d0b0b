"""velk: 3-D voxel volumes, connected-component labels and sphere meshes as numpy arrays.

Volumes are numpy arrays of shape (z, y, x), x fastest (C order); voxel sizes are
tuples (x, y, z). Functions raise exceptions and never end the interpreter: a missing
file raises FileNotFoundError, a bad, truncated or mistyped file velk.FileError (a
ValueError), an allocation that fails MemoryError.

The submodule velk.dask (labelling of chunked Dask arrays) is imported on first use.
"""
from ._velk import (
    FileError,
    Volume,
    CTSliceReader,
    CTSliceWriter,
    array_size,
    ct_slices,
    histogram,
    icosphere,
    label,
    label_file,
    read_ct,
    read_raw,
    write_ct,
    write_raw,
)
from ._statistics import dust, largest_k, statistics, threshold

__all__ = [
    "FileError",
    "Volume",
    "CTSliceReader",
    "CTSliceWriter",
    "array_size",
    "ct_slices",
    "histogram",
    "icosphere",
    "label",
    "label_file",
    "read_ct",
    "read_raw",
    "write_ct",
    "write_raw",
    "statistics",
    "threshold",
    "dust",
    "largest_k",
]


def __getattr__(name):
    # velk.dask needs Dask: imported only when asked for.
    if name == "dask":
        import importlib

        return importlib.import_module(".dask", __name__)
    raise AttributeError("module 'velk' has no attribute %r" % name)

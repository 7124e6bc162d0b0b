"""Volume files, connected components, their statistics and morphology for 3-D Dask
arrays, chunk by chunk on Dask's scheduler (the threaded one, or a dask.distributed
client when one is active):

read(path, chunks=..., volume=None) -> dask.array.Array
    any file velk reads, as a lazy array whose tasks each read their own slab of slices.
write(array, path, ...)
    a Dask array into one volume file laid out first, each block writing its own region,
    or into an OME-Zarr folder, each block writing its own chunks.
geometry_of(array)
    the voxel size and geometry of the file an array was read from (None otherwise).
label(array, connectivity=26, *, dtype="int32", multilabel=False) -> (labels, n)
    velk.label's labels of the whole array, as a lazy Dask array, and their count.
statistics(labels, voxel_size=None, surface=False, moments=False, *, spacing=None,
           intensity=None)
    velk.statistics's table of a Dask array of labels.
dilate, erode, opening, closing, expand_labels, distance_transform, fill_holes
    velk's morphology, label expansion, a distance transform exact up to a largest
    distance, and hole filling, through overlaps of the reach they need.

Progress: these run on Dask's scheduler, so Dask's own progress reporting shows them
(dask.diagnostics.ProgressBar, or distributed's progress and dashboard).
"""

from ._dask import label, statistics
from ._dask_files import geometry_of, read, write
from ._dask_morphology import (
    closing,
    dilate,
    distance_transform,
    erode,
    expand_labels,
    fill_holes,
    opening,
)

__all__ = ["label", "statistics", "dilate", "erode", "opening", "closing", "expand_labels",
           "distance_transform", "fill_holes", "read", "write", "geometry_of"]

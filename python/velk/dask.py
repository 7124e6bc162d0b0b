"""Connected components and their statistics for 3-D Dask arrays, chunk by chunk on
Dask's scheduler (the threaded one, or a dask.distributed client when one is active):

label(array, connectivity=26, *, dtype="int32", multilabel=False) -> (labels, n)
    velk.label's labels of the whole array, as a lazy Dask array, and their count.
statistics(labels, voxel_size=None, surface=False, moments=False, *, spacing=None,
           intensity=None)
    velk.statistics's table of a Dask array of labels.
dilate, erode, opening, closing, expand_labels, distance_transform, fill_holes
XX

Progress: these run on Dask's scheduler, so Dask's own progress reporting shows them
(dask.diagnostics.ProgressBar, or distributed's progress and dashboard).
"""

from ._dask import label, statistics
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
           "distance_transform", "fill_holes"]

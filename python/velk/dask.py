"""Connected components and their statistics for 3-D Dask arrays, chunk by chunk on
Dask's scheduler (the threaded one, or a dask.distributed client when one is active):

label(array, connectivity=26, *, dtype="int32", multilabel=False) -> (labels, n)
    velk.label's labels of the whole array, as a lazy Dask array, and their count.
statistics(labels, voxel_size=None, surface=False, moments=False, *, spacing=None)
    velk.statistics's table of a Dask array of labels.

Progress: these run on Dask's scheduler, so Dask's own progress reporting shows them
(dask.diagnostics.ProgressBar, or distributed's progress and dashboard).
"""

from ._dask import label, statistics

__all__ = ["label", "statistics"]

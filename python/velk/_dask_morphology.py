"""Morphology, hole filling and bounded distance transforms of 3-D dask arrays, chunk by
chunk (re-exported by velk.dask).

The ball and step operations and the distance transform bounded by a largest distance
reach no farther than a known number of voxels along each axis, so each chunk is
computed with that many voxels of its neighbours around it (dask's map_overlap) and
cut back: the result equals the in-memory one voxel for voxel. Hole filling is global:
the background is labelled with velk.dask.label (6-connected), the labels seen on the
volume's faces are gathered (one face at a time), and every other background label is
a hole.
"""

import math

import numpy as np

import dask.array as da

from . import _morphology


def _reach(distance, voxel_size):
    """Voxels (z, y, x) within `distance` mm along each axis."""
    size = _morphology._voxel_size(voxel_size)
    return tuple(int(math.ceil(distance / s)) for s in size[::-1])


def _checked(array, name):
    array = da.asarray(array)
    if array.ndim != 3:
        raise ValueError(f"{name} must be a 3-D array (z, y, x), not {array.ndim}-D")
    return array


def _overlapped(array, depth, function, dtype, boundary="none"):
    depth = {axis: d for axis, d in enumerate(depth)}
    return array.map_overlap(function, depth=depth, boundary=boundary, trim=True, dtype=dtype)


def _mask_operation(op, mask, radius, voxel_size, steps, connectivity, threads):
    mask = _checked(mask, "mask")
    passes = 2 if op in ("opening", "closing") else 1
    if (radius is None) == (steps is None):
        raise TypeError("give either radius (mm) or steps")
    if steps is not None:
        reach = (_morphology._args.integer(steps, "steps", 0) * passes,) * 3
    else:
        reach = tuple(passes * d for d in _reach(_morphology._radius(radius, "radius"), voxel_size))

    def block(values):
        return _morphology._morphology(
            op, values, radius, steps, connectivity, voxel_size, threads
        )

    return _overlapped(mask, reach, block, bool)


def dilate(mask, radius=None, voxel_size=(1.0, 1.0, 1.0), steps=None, connectivity=26,
           threads=1):
    """velk.dilate of a dask array, chunk by chunk with an overlap of the ball's (or the
    steps') reach: equal to velk.dilate of the whole array. Lazy; each task runs on
    `threads` threads."""
    return _mask_operation("dilate", mask, radius, voxel_size, steps, connectivity, threads)


def erode(mask, radius=None, voxel_size=(1.0, 1.0, 1.0), steps=None, connectivity=26,
          threads=1):
    """velk.erode of a dask array (the outside of the volume as foreground), as dilate."""
    return _mask_operation("erode", mask, radius, voxel_size, steps, connectivity, threads)


def opening(mask, radius=None, voxel_size=(1.0, 1.0, 1.0), steps=None, connectivity=26,
            threads=1):
    """velk.opening of a dask array, with twice the reach as overlap."""
    return _mask_operation("opening", mask, radius, voxel_size, steps, connectivity, threads)


def closing(mask, radius=None, voxel_size=(1.0, 1.0, 1.0), steps=None, connectivity=26,
            threads=1):
    """velk.closing of a dask array, with twice the reach as overlap."""
    return _mask_operation("closing", mask, radius, voxel_size, steps, connectivity, threads)


def expand_labels(labels, distance_mm=1.0, voxel_size=(1.0, 1.0, 1.0), threads=1):
    """velk.expand_labels of a dask array, with an overlap of `distance_mm`: equal to
    velk.expand_labels of the whole array (ties aside, which either may break)."""
    labels = _checked(labels, "labels")
    reach = _reach(_morphology._radius(distance_mm, "distance_mm"), voxel_size)

    def block(values):
        return _morphology.expand_labels(values, distance_mm, voxel_size, threads)

    return _overlapped(labels, reach, block, labels.dtype)


def distance_transform(mask_or_labels, largest, voxel_size=(1.0, 1.0, 1.0), signed=False,
                       dtype=np.float32, faces_background=False, threads=1):
    """velk.distance_transform of a dask array, exact up to `largest` mm: each chunk is
    transformed with `largest` mm of its neighbours around it, and distances beyond
    `largest` (whose nearest voxel may lie outside that margin) are +inf (-inf inside
    labels with `signed`). Lazy; each task runs on `threads` threads."""
    array = _checked(mask_or_labels, "mask_or_labels")
    largest = _morphology._radius(largest, "largest")
    reach = _reach(largest, voxel_size)
    out = np.dtype(dtype)

    def block(values):
        d = _morphology.distance_transform(
            values, voxel_size, signed=signed, dtype=out, faces_background=faces_background,
            threads=threads,
        )
        far = np.abs(d) > largest
        d[far] = np.copysign(np.inf, d[far])
        return d

    # Faces as background: the margin beyond the volume's faces is background.
    boundary = 0 if faces_background else "none"
    return _overlapped(array, reach, block, out, boundary)


def fill_holes(mask):
    """velk.fill_holes of a dask mask (3-D, 6-connected background): the background is
    labelled by velk.dask.label, which **computes** its first pass now, and so are the
    labels on the six faces; the result is lazy. Equal to velk.fill_holes of the whole
    array (scipy.ndimage.binary_fill_holes)."""
    from .dask import label

    mask = _checked(mask, "mask") != 0
    labels, n = label(~mask, 6)
    if n == 0:
        return mask
    faces = [labels[0], labels[-1], labels[:, 0], labels[:, -1], labels[:, :, 0],
             labels[:, :, -1]]
    open_labels = np.unique(np.concatenate([np.unique(f.compute()).ravel() for f in faces]))

    def block(values, ids):
        return values | ((ids > 0) & ~np.isin(ids, open_labels))

    return da.map_blocks(block, mask, labels, dtype=bool)

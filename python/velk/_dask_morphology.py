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


def _overlapped(array, depth, function, dtype):
    """function over the chunks of `array` with `depth` (z, y, x) voxels of overlap. An
    axis no longer than its depth becomes one chunk, without overlap."""
    whole = {axis: -1 for axis, d in enumerate(depth) if d > 0 and d >= array.shape[axis]}
    if whole:
        array = array.rechunk(whole)
    depth = {axis: 0 if axis in whole else d for axis, d in enumerate(depth)}
    return array.map_overlap(function, depth=depth, boundary="none", trim=True, dtype=dtype)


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


_DOC = """velk.{name} of a 3-D dask array, chunk by chunk: equal to velk.{name} of the whole array.

    Each chunk is computed with {reach} of its neighbours around it (dask's
    map_overlap) and cut back.

    Parameters
    ----------
    mask : dask.array.Array or array_like, (z, y, x)
        Non-zero voxels are foreground.
    radius, voxel_size, steps, connectivity, spacing
        As velk.{name}: a ball of `radius` mm on voxels of `voxel_size` (x, y, z) mm (or
        `spacing`, the same in (z, y, x) order), or `steps` steps of the 6-, 18- or
        26-neighbourhood.
    threads : int, optional
        The threads of each task (1 by default: dask runs the tasks side by side).

    Returns
    -------
    dask.array.Array of bool
        Lazy, with the chunks of `mask` (one chunk along an axis no longer than the
        overlap).

    Raises
    ------
    TypeError
        Neither or both of radius and steps.
    ValueError
        A negative radius, an array that is not 3-D.

    See Also
    --------
    velk.{name}

    Examples
    --------
    >>> import dask.array as da
    >>> import velk.dask
    >>> m = np.zeros((4, 4, 8), bool); m[2, 2, 3] = True
    >>> lazy = velk.dask.{name}(da.from_array(m, chunks=4), {example})
    >>> bool((lazy.compute() == velk.{name}(m, {example})).all())
    True
    """


def _operation(op, reach, example):
    """The public function of mask operation `op`, with its docstring."""

    def operation(mask, radius=None, voxel_size=None, steps=None, connectivity=26, threads=1,
                  *, spacing=None):
        voxel_size = _morphology._voxel_size(voxel_size, spacing)
        return _mask_operation(op, mask, radius, voxel_size, steps, connectivity, threads)

    operation.__name__ = operation.__qualname__ = op
    operation.__doc__ = _DOC.format(name=op, reach=reach, example=example)
    return operation


dilate = _operation("dilate", "the ball's (or the steps') reach", "1.5")
erode = _operation("erode", "the ball's (or the steps') reach", "steps=1")
opening = _operation("opening", "twice the ball's (or the steps') reach", "1")
closing = _operation("closing", "twice the ball's (or the steps') reach", "2")


def expand_labels(labels, distance_mm=1.0, voxel_size=None, threads=1, *, spacing=None):
    """velk.expand_labels of a 3-D dask array, chunk by chunk.

    Each chunk is expanded with `distance_mm` of its neighbours around it: equal to
    velk.expand_labels of the whole array (ties aside, which either may break).

    Parameters
    ----------
    labels : dask.array.Array or array_like, (z, y, x)
        Integer labels; 0 is background.
    distance_mm : float, optional
    voxel_size : (float, float, float), optional
        Voxel sizes in mm, (x, y, z); (1, 1, 1) if None.
    threads : int, optional
        The threads of each task.
    spacing : (float, float, float), optional
        The same sizes in the array's axis order (z, y, x); give voxel_size or spacing,
        not both.

    Returns
    -------
    dask.array.Array
        Lazy labels of the input's dtype and chunks.

    Raises
    ------
    ValueError
        A negative distance, an array that is not 3-D.

    See Also
    --------
    velk.expand_labels, skimage.segmentation.expand_labels

    Examples
    --------
    >>> import dask.array as da
    >>> import velk.dask
    >>> l = np.zeros((1, 1, 8), np.uint8); l[0, 0, 3] = 4
    >>> velk.dask.expand_labels(da.from_array(l, chunks=4), 2).compute()[0, 0].tolist()
    [0, 4, 4, 4, 4, 4, 0, 0]
    """
    labels = _checked(labels, "labels")
    voxel_size = _morphology._voxel_size(voxel_size, spacing)
    reach = _reach(_morphology._radius(distance_mm, "distance_mm"), voxel_size)

    def block(values):
        return _morphology.expand_labels(values, distance_mm, voxel_size, threads)

    return _overlapped(labels, reach, block, labels.dtype)


def distance_transform(mask_or_labels, largest, voxel_size=None, signed=False,
                       dtype=np.float32, faces_background=False, threads=1, *, spacing=None):
    """velk.distance_transform of a 3-D dask array, exact up to `largest` mm.

    Each chunk is transformed with `largest` mm of its neighbours around it; distances
    beyond `largest`, whose nearest voxel may lie outside that margin, are +inf (-inf
    inside labels with `signed`).

    Parameters
    ----------
    mask_or_labels : dask.array.Array or array_like, (z, y, x)
        Bools or integers, as velk.distance_transform takes them.
    largest : float
        The largest distance (mm) computed.
    voxel_size, signed, dtype, faces_background, spacing
        As velk.distance_transform.
    threads : int, optional
        The threads of each task.

    Returns
    -------
    dask.array.Array of `dtype`
        Lazy, with the input's chunks.

    Raises
    ------
    ValueError
        A negative `largest`, an array that is not 3-D.

    See Also
    --------
    velk.distance_transform

    Examples
    --------
    >>> import dask.array as da
    >>> import velk.dask
    >>> m = np.ones((1, 1, 8), bool); m[0, 0, 0] = False
    >>> d = velk.dask.distance_transform(da.from_array(m, chunks=4), 3.0).compute()
    >>> d[0, 0].tolist()
    [0.0, 1.0, 2.0, 3.0, inf, inf, inf, inf]
    """
    array = _checked(mask_or_labels, "mask_or_labels")
    largest = _morphology._radius(largest, "largest")
    voxel_size = _morphology._voxel_size(voxel_size, spacing)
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

    # With faces_background each chunk's faces are background too: those within the
    # volume lie beyond `largest` of every voxel kept, and change no distance up to it.
    return _overlapped(array, reach, block, out)


def fill_holes(mask):
    """velk.fill_holes of a 3-D dask mask (6-connected background).

    The background is labelled by velk.dask.label, which **computes** its first pass
    now, and so are the labels on the six faces; the result is lazy, and equal to
    velk.fill_holes of the whole array.

    Parameters
    ----------
    mask : dask.array.Array or array_like, (z, y, x)
        Non-zero voxels are foreground.

    Returns
    -------
    dask.array.Array of bool
        Lazy, with the chunks velk.dask.label gives.

    Raises
    ------
    ValueError
        An array that is not 3-D.

    See Also
    --------
    velk.fill_holes, scipy.ndimage.binary_fill_holes

    Examples
    --------
    >>> import dask.array as da
    >>> import velk.dask
    >>> m = np.ones((3, 3, 6), bool); m[1, 1, 1] = m[1, 1, 4] = False
    >>> velk.dask.fill_holes(da.from_array(m, chunks=3)).compute().all()
    True
    """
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

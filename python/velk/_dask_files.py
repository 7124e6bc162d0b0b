"""Volume files as lazy Dask arrays and Dask arrays into volume files, without gathering.

``read`` builds one task per chunk; each opens the file with ``velk.SliceReader`` and
reads its slab of slices (a block of whole slices, cut to the chunk's rows and columns),
so that a worker holds one slab at a time. ``write`` lays out the file first (header,
the voxels' room, trailer: ``velk._velk.file_layout``) under a temporary name beside the
target, then each block writes its own region of it with positioned writes, and the
temporary file replaces the target once every block is written.

Each array that ``read`` makes is remembered by its graph layer's name with the file's
geometry, so that arrays computed from it (a threshold, ``velk.dask.label``'s labels)
find their voxel size: ``geometry_of(array)``.
"""

from __future__ import annotations

import itertools
import json
import os
import tempfile

import numpy as np

import dask
import dask.array as da
from dask.base import tokenize
from dask.highlevelgraph import HighLevelGraph

from . import _args

# Geometry (voxel_size, origin, direction) of every array read, by its layer name.
_GEOMETRIES: "dict[str, tuple]" = {}

# The slices of a default chunk: whole slices, about this many bytes a chunk.
_CHUNK_BYTES = 64 << 20


def geometry_of(array):
    """The geometry of the file a Dask array was read from by velk.dask.read.

    Found through the array's graph, so that arrays computed from one file's array (a
    threshold, velk.dask.label's labels) have it too.

    Parameters
    ----------
    array : dask.array.Array
        Any array.

    Returns
    -------
    tuple or None
        ``(voxel_size, origin, direction)`` as velk.read's Volume gives them, or None when
        no file, or files of different geometries, made the array.

    See Also
    --------
    read, statistics

    Examples
    --------
    >>> import velk.dask
    >>> velk.write("scan.nii", np.zeros((4, 5, 6), np.int16), voxel_size=(0.5, 0.5, 2))
    >>> velk.dask.geometry_of(velk.dask.read("scan.nii") > 0)[0]
    (0.5, 0.5, 2.0)
    """
    graph = getattr(array, "dask", None)
    layers = getattr(graph, "layers", None)
    if layers is None:
        return None
    found = {_GEOMETRIES[name] for name in layers if name in _GEOMETRIES}
    return found.pop() if len(found) == 1 else None


def remember_geometry(array, geometry):
    """Make `geometry` (as geometry_of gives it; None: nothing) that of `array` and of
    the arrays computed from it, for a graph that does not keep the layer of the file it
    came from (an optimised one)."""
    if geometry is not None:
        _GEOMETRIES[array.name] = geometry


def read(path, chunks=None, volume=None, level=0):
    """A volume file of any format as a lazy Dask array, slab by slab.

    Each task opens the file with velk.SliceReader and reads its slab of slices (the
    whole slices its chunk crosses, cut to the chunk's rows and columns), so that a
    worker holds one slab at a time and no task needs the whole file in memory.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        Any file velk.SliceReader opens (CT, NIfTI, NRRD, MetaImage, TIFF, OME-Zarr).
    chunks : optional
        What dask.array.from_array takes (a size, a tuple, "auto", -1, ...); by default
        whole slices in slabs of about 64 MiB, for OME-Zarr slabs of whole layers of the
        stored chunks (a multiple of their depth), so that each stored chunk is decoded
        by one task only. Chunks of whole slices read least.
    volume : int, optional
        Volume k of a 4-D NIfTI series, as for velk.SliceReader.
    level : int, optional
        The pyramid level of an OME-Zarr group, as for velk.SliceReader (0: full
        resolution); the geometry is that level's.

    Returns
    -------
    dask.array.Array, shape (z, y, x)
        The file's voxel type, unscaled; its geometry is geometry_of(array), which
        velk.dask.statistics and velk.dask.write take the voxel size from.

    Raises
    ------
    FileNotFoundError, velk.FileError
        As velk.SliceReader raises them, here once; a task raises the same when the file
        has changed since.

    See Also
    --------
    write, label, geometry_of

    Examples
    --------
    >>> import velk.dask
    >>> velk.write("scan.nrrd", np.arange(60, dtype=np.uint16).reshape(3, 4, 5))
    >>> array = velk.dask.read("scan.nrrd", chunks=(2, 4, 5))
    >>> array.chunks, int(array.sum().compute())
    (((2, 1), (4,), (5,)), 1770)
    """
    from ._volume_slices import SliceReader

    path = os.fspath(path)
    with SliceReader(path, volume=volume, level=level) as reader:
        shape, dtype = tuple(reader.shape), reader.dtype
        geometry = (tuple(reader.voxel_size), tuple(reader.origin),
                    tuple(tuple(row) for row in reader.direction))
    if chunks is None:
        slice_bytes = max(1, shape[1] * shape[2] * dtype.itemsize)
        depth = max(1, min(shape[0], _CHUNK_BYTES // slice_bytes))
        stored = _stored_depth(path, level)
        if stored is not None:
            depth = stored * max(1, depth // stored)
        chunks = (max(1, min(shape[0], depth)), -1, -1)
    chunks = da.core.normalize_chunks(chunks, shape, dtype=dtype)
    try:
        stamp = os.stat(path).st_mtime_ns
    except OSError:
        stamp = None
    name = "velk-read-" + tokenize(path, stamp, volume, level, chunks)
    starts = [np.concatenate([[0], np.cumsum(c)[:-1]]).astype(int) for c in chunks]
    graph = {}
    for index in itertools.product(*(range(len(c)) for c in chunks)):
        cut = tuple(slice(int(starts[a][i]), int(starts[a][i] + chunks[a][i]))
                    for a, i in enumerate(index))
        graph[(name,) + index] = (_read_block, path, volume, level, cut)
    layers = HighLevelGraph.from_collections(name, graph, dependencies=())
    array = da.Array(layers, name, chunks, dtype=dtype, meta=np.empty((0, 0, 0), dtype))
    remember_geometry(array, geometry)
    return array


def _stored_depth(path, level):
    """The z size of the stored chunks of an OME-Zarr folder's level, or None for a file
    of another format (or metadata velk's reader would have refused)."""
    if not os.path.isdir(path):
        return None
    folder = path
    try:
        with open(os.path.join(path, ".zattrs")) as f:
            datasets = json.load(f)["multiscales"][0]["datasets"]
        folder = os.path.join(path, datasets[level]["path"])
    except (OSError, ValueError, LookupError, TypeError):
        pass
    try:
        with open(os.path.join(folder, ".zarray")) as f:
            depth = json.load(f)["chunks"][-3]
    except (OSError, ValueError, LookupError, TypeError):
        return None
    return depth if isinstance(depth, int) and depth > 0 else None


def _read_block(path, volume, level, cut):
    from ._volume_slices import SliceReader

    with SliceReader(path, volume=volume, level=level) as reader:
        return reader[cut]


def write(array, path, voxel_size=None, origin=None, direction=None):
    """Write a 3-D Dask array to an uncompressed volume file, each block its own region.

    The file is laid out first (header, the voxels' room, trailer) under a temporary
    name beside `path`; each block then writes its own region of it with positioned
    writes, on whichever worker computes it, so that the array is never gathered (the
    workers must see the folder of `path`). The file replaces `path` only when every
    block is written; on failure `path` is untouched.

    Parameters
    ----------
    array : dask.array.Array, shape (z, y, x)
        Known chunk sizes, a voxel type the format holds.
    path : str, bytes or os.PathLike
        A .nii, .nrrd, .mha, .ct or .raw file.
    voxel_size, origin, direction : optional
        As velk.write takes them; by default those of the file the array was read from
        (geometry_of), else 1 mm, 0 and the identity.

    Raises
    ------
    TypeError
        A dtype of no volume file.
    ValueError
        An array that is not 3-D or has unknown chunk sizes.
    velk.FileError
        A type the format does not hold, a compressed or detached format (.nii.gz,
        .nhdr, .mhd), a write that fails.

    See Also
    --------
    read, velk.write

    Examples
    --------
    >>> import dask.array as da
    >>> import velk.dask
    >>> velk.dask.write(da.ones((4, 5, 6), dtype=np.uint8, chunks=2), "ones.nii")
    >>> int(velk.read("ones.nii").voxels.sum())
    120
    """
    from . import _velk

    array = array if isinstance(array, da.Array) else da.asarray(array)
    if array.ndim != 3:
        raise ValueError(f"array must be 3-D (z, y, x), got {array.ndim} dimensions")
    if any(np.isnan(c) for sizes in array.chunks for c in sizes):
        raise ValueError("array must have known chunk sizes (call compute_chunk_sizes())")
    known = geometry_of(array) or ((1.0, 1.0, 1.0), (0.0, 0.0, 0.0), None)
    size = _args.triple(known[0] if voxel_size is None else voxel_size, "voxel_size")
    where = _args.triple(known[1] if origin is None else origin, "origin")
    matrix = np.eye(3) if direction is None and known[2] is None else np.asarray(
        known[2] if direction is None else direction, dtype=np.float64)
    if matrix.shape != (3, 3):
        raise ValueError("direction must be 3 x 3")
    dtype = array.dtype.newbyteorder("=")
    path = os.fspath(path)
    header, trailer, order = _velk.file_layout(path, dtype, array.shape, size, where,
                                               tuple(matrix.ravel().tolist()))
    folder = os.path.dirname(os.path.abspath(path))
    handle, temporary = tempfile.mkstemp(dir=folder, prefix="." + os.path.basename(path),
                                         suffix=".part")
    try:
        voxel_bytes = int(np.prod(array.shape, dtype=np.int64)) * dtype.itemsize
        os.pwrite(handle, header, 0)
        os.pwrite(handle, trailer, len(header) + voxel_bytes)
        os.ftruncate(handle, len(header) + voxel_bytes + len(trailer))
        os.fchmod(handle, 0o666 & ~_umask())
        os.close(handle)
        handle = -1
        starts = [np.concatenate([[0], np.cumsum(c)[:-1]]).astype(int) for c in array.chunks]
        blocks = array.to_delayed()
        stored = dtype.newbyteorder(order)
        tasks = []
        for index in itertools.product(*(range(len(c)) for c in array.chunks)):
            corner = tuple(int(starts[a][index[a]]) for a in range(3))
            tasks.append(dask.delayed(_write_block)(blocks[index], temporary, len(header),
                                                    array.shape, corner, stored.str))
        dask.compute(tasks)
        os.replace(temporary, path)
    except BaseException:
        if handle >= 0:
            os.close(handle)
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def _umask():
    """The process's umask, read without setting it (os.umask would change it for every
    thread a moment)."""
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError):
        pass
    return 0o022


def _write_block(block, path, offset, shape, corner, dtype):
    """Writes `block` at `corner` (z, y, x) of the voxels of `shape` starting at byte
    `offset` of the file at `path`, as rows of x (one write when the block spans whole
    rows, or whole slices)."""
    block = np.ascontiguousarray(block, dtype=np.dtype(dtype))
    if block.size == 0:
        return 0
    _, dim_y, dim_x = shape
    z0, y0, x0 = corner
    width = block.dtype.itemsize
    handle = os.open(path, os.O_WRONLY)
    try:
        def put(data, z, y, x):
            at = offset + ((z * dim_y + y) * dim_x + x) * width
            view = memoryview(data).cast("B")
            while view:
                done = os.pwrite(handle, view, at)
                view, at = view[done:], at + done

        nz, ny, nx = block.shape
        if nx == dim_x and ny == dim_y:
            put(block, z0, 0, 0)
        elif nx == dim_x:
            for z in range(nz):
                put(block[z], z0 + z, y0, 0)
        else:
            for z in range(nz):
                for y in range(ny):
                    put(block[z, y], z0 + z, y0 + y, x0)
    finally:
        os.close(handle)
    return block.size

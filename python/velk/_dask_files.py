"""Volume files as lazy Dask arrays and Dask arrays into volume files, without gathering.

``read`` builds one task per chunk; each opens the file with ``velk.SliceReader`` and
reads its slab of slices (a block of whole slices, cut to the chunk's rows and columns),
so that a worker holds one slab at a time. ``write`` lays out the file first (header,
the voxels' room, trailer: ``velk._velk.file_layout``) under a temporary name beside the
target, then each block writes its own region of it with positioned writes, and the
temporary file replaces the target once every block is written. To OME-Zarr, each block
encodes and writes its own chunk files into a group folder beside the target (blocks
rechunked first, where they are not of whole chunks, so that no two blocks share a
chunk), and the metadata is written, and the folder renamed onto the target, once every
block is written.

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


def write(array, path, voxel_size=None, origin=None, direction=None, *, codec=None,
          level=None, shuffle="byte", chunks=None):
    """Write a 3-D Dask array to a volume file or an OME-Zarr folder, each block its own part.

    An uncompressed file (.nii, .nrrd, .mha, .ct, .raw) is laid out first (header, the
    voxels' room, trailer) under a temporary name beside `path`; each block then writes its
    own region of it with positioned writes. To OME-Zarr (.zarr, .ome.zarr), each block
    encodes and writes its own chunk files into a folder beside `path`. Either way each
    block is written on whichever worker computes it, so that the array is never gathered
    (the workers must see the folder of `path`), and the result replaces `path` only when
    every block is written; on failure `path` is untouched.

    Parameters
    ----------
    array : dask.array.Array, shape (z, y, x)
        Known chunk sizes, a voxel type the format holds.
    path : str, bytes or os.PathLike
        A .nii, .nrrd, .mha, .ct or .raw file, or a .zarr or .ome.zarr folder (NGFF 0.4
        metadata of one level, as velk.write gives it).
    voxel_size, origin, direction : optional
        As velk.write takes them; by default those of the file the array was read from
        (geometry_of), else 1 mm, 0 and the identity. OME-Zarr holds no direction.
    codec, level, shuffle : optional
        OME-Zarr only: the chunks' compressor, as velk.write takes them; raw chunks by
        default.
    chunks : (int, int, int), optional
        OME-Zarr only: the stored chunks (z, y, x). By default the array's blocks, when
        they are regular (all of one shape but the last along each axis, which is no
        larger), else 64 x 128 x 128. Blocks that are not of whole chunks are rechunked
        to about their size in whole chunks first, so that no two blocks write one chunk.

    Raises
    ------
    TypeError
        A dtype of no volume file.
    ValueError
        An array that is not 3-D or has unknown chunk sizes; a codec, level, shuffle or
        chunks given for a file other than OME-Zarr, or not as velk.write takes them.
    velk.FileError
        A type the format does not hold, a compressed or detached format (.nii.gz,
        .nhdr, .mhd), chunks of more than 1 GiB, a write that fails.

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
    >>> velk.dask.write(da.ones((4, 5, 6), dtype=np.uint16, chunks=(2, 5, 6)), "ones.ome.zarr",
    ...                 codec="blosc-lz4")
    >>> velk.dask.read("ones.ome.zarr").chunks
    ((4,), (5,), (6,))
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
    path = os.fspath(path)
    name = os.fsdecode(path).rstrip("/").lower()
    if name.endswith(".zarr"):
        zarr = _args.zarr_compression(codec, level, shuffle)
        return _write_zarr(array, path, size, where, zarr, chunks)
    if (codec, level, shuffle, chunks) != (None, None, "byte", None):
        raise ValueError("codec, level, shuffle and chunks are for OME-Zarr (.zarr, .ome.zarr)")
    matrix = np.eye(3) if direction is None and known[2] is None else np.asarray(
        known[2] if direction is None else direction, dtype=np.float64)
    if matrix.shape != (3, 3):
        raise ValueError("direction must be 3 x 3")
    dtype = array.dtype.newbyteorder("=")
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
        stored = dtype.newbyteorder(order)
        dask.compute([dask.delayed(_write_block)(block, temporary, len(header), array.shape,
                                                 corner, stored.str)
                      for block, corner in _blocks(array)])
        os.replace(temporary, path)
    except BaseException:
        if handle >= 0:
            os.close(handle)
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def _blocks(array):
    """(delayed block, corner (z, y, x)) of every block of `array`."""
    starts = [np.concatenate([[0], np.cumsum(c)[:-1]]).astype(int) for c in array.chunks]
    blocks = array.to_delayed()
    for index in itertools.product(*(range(len(c)) for c in array.chunks)):
        yield blocks[index], tuple(int(starts[a][index[a]]) for a in range(3))


# The stored chunks of velk.write's OME-Zarr, where the blocks are irregular.
_ZARR_CHUNK = (64, 128, 128)
_VOXEL_TYPES = ("uint8", "int8", "uint16", "int16", "uint32", "int32", "float32", "float64")


def _zarr_chunks(array, chunks):
    """The stored chunks (z, y, x) of `array` written to OME-Zarr, and the array rechunked,
    where its blocks are not of whole chunks, to blocks of about their size that are."""
    if chunks is None:
        regular = all(len(sizes) > 0 and all(s == sizes[0] for s in sizes[:-1])
                      and 0 < sizes[-1] <= sizes[0] for sizes in array.chunks)
        chunks = tuple(sizes[0] for sizes in array.chunks) if regular else _ZARR_CHUNK
    else:
        chunks = tuple(_args.integer(c, "chunks", 1) for c in chunks)
        if len(chunks) != 3:
            raise ValueError(f"chunks must be three sizes (z, y, x), not {len(chunks)}")
    chunks = tuple(int(max(1, min(c, n))) for c, n in zip(chunks, array.shape))
    aligned = all(all(int(end) % c == 0 for end in np.cumsum(sizes)[:-1])
                  for sizes, c in zip(array.chunks, chunks))
    if not aligned:
        blocks = tuple(c * max(1, round(max(sizes) / c)) for sizes, c in zip(array.chunks, chunks))
        array = array.rechunk(blocks)
    return chunks, array


def _write_zarr(array, path, size, where, zarr, chunks):
    from . import _velk

    dtype = array.dtype.newbyteorder("=")
    if dtype.name not in _VOXEL_TYPES:  # before any folder is made
        raise TypeError(f"array must be {', '.join(_VOXEL_TYPES)}, not {array.dtype}")
    chunks, array = _zarr_chunks(array, chunks)
    folder = _velk.zarr_begin(path, dtype, array.shape, chunks, zarr)
    try:
        dask.compute([dask.delayed(_write_zarr_block)(block, folder, array.shape, chunks, zarr,
                                                      corner, dtype.str)
                      for block, corner in _blocks(array)])
        _velk.zarr_finish(folder, path, dtype, array.shape, chunks, size, where, zarr)
    except BaseException:
        _velk.zarr_discard(folder)
        raise


def _write_zarr_block(block, folder, shape, chunks, zarr, corner, dtype):
    """Writes the chunks of `block` at `corner` (z, y, x) into the group `folder`."""
    from . import _velk

    block = np.ascontiguousarray(block, dtype=np.dtype(dtype))
    _velk.zarr_write_block(folder, block, shape, chunks, zarr, corner)
    return block.size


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

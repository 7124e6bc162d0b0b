"""Connected-component labelling of 3-D dask arrays, chunk by chunk on dask's scheduler.

``label(array)`` gives the labels that ``velk.label`` gives on the whole array, in
four steps of tasks:

1. Each chunk is labelled by ``velk.label``. The task keeps only the chunk's label
   count, the global linear index (z, then y, then x, x fastest) of each label's
   first voxel, and the chunk's six outer faces; the chunk's labels are dropped.
2. One task per chunk compares its faces with those of its neighbours on the higher
   side, across faces, edges and corners as far as the connectivity reaches, and lists
   the pairs of chunk labels that touch.
3. One merge task joins touching chunk labels into components, gives each component
   the smallest first-voxel index of its chunk labels and numbers the components
   1..n in that order. That is the raster order of each component's first voxel,
   the numbering of ``velk.label`` on the whole array. It returns one table per chunk,
   chunk label -> final label.
4. Each chunk is labelled again and mapped through its table: the lazy result.

Steps 1-3 run when ``label`` is called, so that ``n`` is a plain int; step 4 runs
when the labels are computed or stored. Only faces and per-label tables travel
between workers. Labelling every chunk twice, rather than keeping the chunk labels
until the merge is done, keeps each worker's memory to a few chunks whatever the size
of the volume (velk.label is cheap next to reading a chunk).
"""

import itertools

import numpy as np

import dask
import dask.array as da
from dask.base import tokenize
from dask.delayed import Delayed
from dask.highlevelgraph import HighLevelGraph

__all__ = ["label"]

# Largest |dz| + |dy| + |dx| of a neighbour offset, per connectivity.
_REACH = {6: 1, 18: 2, 26: 3}
# Voxels per piece in the passes over a chunk's labels, which bounds their temporaries.
_PIECE = 1 << 16
_MAX_LABEL = np.iinfo(np.uint32).max


def label(array, connectivity: int = 26) -> "tuple[da.Array, int]":
    """Labels the connected components of the non-zero voxels of a 3-D dask array.

    array: a 3-D ``dask.array.Array`` (or anything ``dask.array.asarray`` takes) of
        shape (z, y, x), any chunking with known chunk sizes, dtype bool, integer or
        floating point; its non-zero voxels are foreground.
    connectivity: 6, 18 or 26, the neighbours of a voxel that join it to a component.

    Returns ``(labels, n)``: ``labels`` a lazy ``dask.array.Array`` of dtype uint32 with
    the shape and chunks of ``array``, 0 in background and 1..n in foreground, voxel for
    voxel what ``velk.label`` gives on the whole array (components numbered in the
    raster order of their first voxels, as ``scipy.ndimage.label`` numbers them); ``n``
    the number of components, a plain int, **computed** during this call.

    The call runs the first pass over the chunks (each chunk read and labelled once,
    on the current dask scheduler: the threaded one, or a ``dask.distributed`` client
    when one is active); computing or storing ``labels`` (``labels.to_zarr(...)``)
    reads and labels each chunk again. Keep the array's inputs unchanged in between.

    Raises ``ValueError``, before any task runs, for an array that is not 3-D, has
    unknown chunk sizes or an unsupported dtype (complex, object, strings, dates), and
    for a connectivity other than 6, 18, 26. Raises ``OverflowError`` when the
    components do not fit uint32 labels.
    """
    connectivity = _checked_connectivity(connectivity)
    array = da.asarray(array)
    if array.ndim != 3:
        raise ValueError(f"velk.dask.label needs a 3-D array, got {array.ndim} dimensions")
    if array.dtype.kind not in "biuf":
        raise ValueError(
            f"velk.dask.label needs a bool, integer or floating point array, got {array.dtype}"
        )
    if any(np.isnan(size) for sizes in array.chunks for size in sizes):
        raise ValueError(
            "velk.dask.label needs known chunk sizes: call compute_chunk_sizes() first"
        )
    if array.size == 0:
        return da.zeros(array.shape, chunks=array.chunks, dtype=np.uint32), 0

    (array,) = dask.optimize(array)
    token = tokenize(array, connectivity)
    grid = _Grid(array.chunks)
    tables, n = _tables(array, connectivity, grid, token)

    name = "velk-label-" + token
    layer = {}
    for index in np.ndindex(*array.numblocks):
        if index in grid.position:
            layer[(name,) + index] = (
                _relabel_chunk,
                (array.name,) + index,
                (tables.name,) + index,
                connectivity,
            )
        else:
            layer[(name,) + index] = (np.zeros, grid.block_shape(index), np.uint32)
    graph = HighLevelGraph.from_collections(name, layer, dependencies=[array, tables])
    labels = da.Array(graph, name, chunks=array.chunks, dtype=np.uint32,
                      meta=np.empty((0, 0, 0), dtype=np.uint32))
    return labels, n


def _checked_connectivity(connectivity):
    if isinstance(connectivity, (bool, np.bool_)) or not isinstance(
        connectivity, (int, np.integer)
    ):
        raise ValueError(f"connectivity must be 6, 18 or 26, got {connectivity!r}")
    if int(connectivity) not in _REACH:
        raise ValueError(f"connectivity must be 6, 18 or 26, got {connectivity}")
    return int(connectivity)


class _Grid:
    """The chunks of an array that hold voxels, and their neighbours.

    Chunks of size 0 are left out: the chunks on either side of one touch each other.
    """

    def __init__(self, chunks):
        self.chunks = chunks
        self.starts = [np.concatenate(([0], np.cumsum(sizes)[:-1])).astype(np.int64)
                       for sizes in chunks]
        # Along each axis, the block indices of the chunks with voxels.
        self.kept = [[i for i, size in enumerate(sizes) if size > 0] for sizes in chunks]
        self.blocks = list(itertools.product(*self.kept))
        self.position = {index: p for p, index in enumerate(self.blocks)}
        self._rank = [{b: r for r, b in enumerate(kept)} for kept in self.kept]

    def block_shape(self, index):
        return tuple(int(self.chunks[a][index[a]]) for a in range(3))

    def origin(self, index):
        return tuple(int(self.starts[a][index[a]]) for a in range(3))

    def neighbour(self, index, direction):
        """Block index of the chunk with voxels next to ``index`` towards ``direction``
        (-1, 0 or 1 per axis), or None at the array's border."""
        result = []
        for a in range(3):
            rank = self._rank[a][index[a]] + direction[a]
            if not 0 <= rank < len(self.kept[a]):
                return None
            result.append(self.kept[a][rank])
        return tuple(result)


def _directions(connectivity):
    """The chunk-grid directions towards higher neighbours (first non-zero step +1),
    each with the voxel offsets that reach across it: an offset crosses towards the
    neighbour along the direction's non-zero axes and may shift within the chunk along
    its zero axes."""
    offsets = [o for o in itertools.product((-1, 0, 1), repeat=3)
               if 0 < sum(map(abs, o)) <= _REACH[connectivity]]
    result = []
    for direction in itertools.product((-1, 0, 1), repeat=3):
        nonzero = [d for d in direction if d]
        if not nonzero or nonzero[0] < 0:
            continue
        across = [o for o in offsets
                  if all(o[a] == direction[a] for a in range(3) if direction[a])]
        if across:
            result.append((direction, across))
    return result


def _tables(array, connectivity, grid, token):
    """Runs steps 1-3: returns the persisted per-chunk tables as an object dask array
    (one table per block) and the component count."""
    summary = "velk-label-chunk-" + token
    pairs = "velk-label-pairs-" + token
    merge = "velk-label-merge-" + token
    directions = _directions(connectivity)
    dsk = {}
    for index in grid.blocks:
        dsk[(summary,) + index] = (_chunk_summary, (array.name,) + index, connectivity,
                                   grid.origin(index), array.shape)
    for index in grid.blocks:
        others, steps = [], []
        for direction, across in directions:
            other = grid.neighbour(index, direction)
            if other is not None:
                others.append((summary,) + other)
                steps.append((grid.position[other], direction, across))
        # Literal arguments go in an object array, which dask leaves as it is.
        meta = np.empty(len(steps), dtype=object)
        for i, step in enumerate(steps):
            meta[i] = step
        dsk[(pairs,) + index] = (_chunk_pairs, (summary,) + index, others, meta)
    dsk[merge] = (_merge, [(pairs,) + index for index in grid.blocks])
    graph = HighLevelGraph.from_collections(merge, dsk, dependencies=[array])
    (merged,) = dask.persist(Delayed(merge, graph))

    name = "velk-label-table-" + token
    layer = {}
    for index in np.ndindex(*array.numblocks):
        position = grid.position.get(index, -1)
        layer[(name,) + index] = (_table_of, merged.key, position)
    graph = HighLevelGraph.from_collections(name, layer, dependencies=[merged])
    tables = da.Array(graph, name, chunks=tuple((1,) * nb for nb in array.numblocks),
                      dtype=object, meta=np.empty((0, 0, 0), dtype=object))
    # Persisted, the tables stay where the merge ran and each relabel task fetches
    # only its own.
    (tables,) = dask.persist(tables)
    n = dask.compute(merged[0])[0]
    return tables, int(n)


def _foreground(block):
    block = np.asarray(block)
    if block.dtype == np.bool_ or block.dtype == np.uint8:
        return block
    return block != 0


def _label_block(block, connectivity):
    """velk.label on one chunk: (labels as a C-ordered uint32 array, count)."""
    block = _foreground(block)
    if block.size == 0:
        return np.zeros(block.shape, dtype=np.uint32), 0
    import velk

    labels, count = velk.label(block, connectivity)
    labels = np.asarray(labels)
    if labels.dtype == np.int32 and labels.flags.c_contiguous:
        labels = labels.view(np.uint32)  # labels are never negative
    return np.ascontiguousarray(labels, dtype=np.uint32), int(count)


def _chunk_summary(block, connectivity, origin, shape):
    """Step 1: (label count, int64 global linear index of each label's first voxel,
    the six faces as ((z low, z high), (y low, y high), (x low, x high)))."""
    labels, count = _label_block(block, connectivity)
    firsts = _first_voxels(labels, count, origin, shape)
    # Copies in the narrowest type that holds the count, so that the chunk's labels
    # are freed and the faces travel small.
    small = np.min_scalar_type(count)
    faces = tuple(
        (labels[(slice(None),) * axis + (0,)].astype(small),
         labels[(slice(None),) * axis + (-1,)].astype(small))
        for axis in range(3)
    )
    return count, firsts, faces


def _first_voxels(labels, count, origin, shape):
    """Global linear indices of the first voxels of labels 1..count of a chunk.

    velk.label numbers labels in the raster order of their first voxels, so label l
    first appears where a voxel exceeds every label before it. Only the rows (runs
    along x) whose largest label exceeds those of all rows before hold such voxels, and
    only they are searched. Raster order within a chunk is raster order within the
    array, so these are also the labels' first voxels in the whole array."""
    rows = labels.reshape(-1, labels.shape[-1])
    row_max = rows.max(axis=1) if rows.size else np.zeros(rows.shape[0], np.uint32)
    # Largest label of all rows before each row.
    before = np.empty_like(row_max)
    before[:1] = 0
    np.maximum.accumulate(row_max[:-1], out=before[1:])
    fresh = np.flatnonzero(row_max > before)
    found = []
    step = max(1, _PIECE // rows.shape[1])
    for start in range(0, fresh.size, step):
        chosen = fresh[start:start + step]
        piece = rows[chosen]
        top = before[chosen][:, None]
        seen = np.maximum.accumulate(piece, axis=1)
        np.maximum(seen, top, out=seen)
        new = np.empty(piece.shape, dtype=bool)
        np.greater(piece[:, :1], top, out=new[:, :1])
        np.greater(piece[:, 1:], seen[:, :-1], out=new[:, 1:])
        row, x = np.nonzero(new)
        found.append(chosen[row].astype(np.int64) * rows.shape[1] + x)
    local = np.concatenate(found) if found else np.empty(0, dtype=np.int64)
    if local.size != count:
        raise RuntimeError("velk.label did not number the labels in raster order")
    z, y, x = np.unravel_index(local, labels.shape)
    _, dim_y, dim_x = shape
    return ((z + origin[0]) * dim_y + (y + origin[1])) * dim_x + (x + origin[2])


def _side(faces, side):
    """The voxels of a chunk on one side (-1, 0 or 1 per axis, not all 0): a face, an
    edge or a corner, as an array over the axes where ``side`` is 0."""
    first = next(a for a in range(3) if side[a])
    face = faces[first][side[first] > 0]
    index = tuple(
        slice(None) if side[a] == 0 else (0 if side[a] < 0 else -1)
        for a in range(3) if a != first
    )
    return face[index + (Ellipsis,)]


def _chunk_pairs(summary, others, steps):
    """Step 2: (label count, first voxels, touching pairs) of one chunk, the pairs a
    list of (neighbour position, this chunk's labels, the neighbour's labels)."""
    count, firsts, faces = summary
    pairs = []
    for other, (position, direction, across) in zip(others, steps):
        mine = _side(faces, direction)
        theirs = _side(other[2], tuple(-d for d in direction))
        free = [a for a in range(3) if direction[a] == 0]
        keys = []
        for offset in across:
            here, there = [], []
            for axis, size in zip(free, mine.shape):
                s = offset[axis]
                here.append(slice(max(0, -s), size - max(0, s)))
                there.append(slice(max(0, s), size - max(0, -s)))
            a = mine[tuple(here) + (Ellipsis,)].ravel()
            b = theirs[tuple(there) + (Ellipsis,)].ravel()
            touch = (a != 0) & (b != 0)
            keys.append((a[touch].astype(np.uint64) << np.uint64(32)) | b[touch])
        keys = np.unique(np.concatenate(keys))
        if keys.size:
            pairs.append((position, (keys >> np.uint64(32)).astype(np.uint32),
                          (keys & np.uint64(_MAX_LABEL)).astype(np.uint32)))
    return count, firsts, pairs


def _merge(parts):
    """Step 3: (n, one uint32 table per chunk with voxels, entry 0 for background)."""
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import connected_components

    counts = np.array([part[0] for part in parts], dtype=np.int64)
    # Chunk c's label l is label base[c] + l - 1 of all chunk labels.
    base = np.concatenate(([0], np.cumsum(counts)))
    firsts = np.concatenate([part[1] for part in parts]).astype(np.int64)
    a = [base[c] + la.astype(np.int64) - 1
         for c, part in enumerate(parts) for _, la, _ in part[2]]
    b = [base[p] + lb.astype(np.int64) - 1
         for part in parts for p, _, lb in part[2]]
    # key: per chunk label, the first voxel of its component. It tells components
    # apart and orders them.
    key = firsts.copy()
    if a:
        a, b = np.concatenate(a), np.concatenate(b)
        # Union-find on the chunk labels that touch another chunk; the others are
        # components of their own.
        nodes, ends = np.unique(np.concatenate((a, b)), return_inverse=True)
        links = coo_matrix((np.ones(a.size, dtype=bool), (ends[:a.size], ends[a.size:])),
                           shape=(nodes.size, nodes.size))
        _, component = connected_components(links, directed=False)
        node_firsts = firsts[nodes]
        order = np.argsort(node_firsts, kind="stable")
        roots, earliest = np.unique(component[order], return_index=True)
        smallest = np.empty(roots.size, dtype=np.int64)
        smallest[roots] = node_firsts[order[earliest]]
        key[nodes] = smallest[component]
    starts, final = np.unique(key, return_inverse=True)
    if starts.size > _MAX_LABEL:
        raise OverflowError(
            f"{starts.size} components do not fit uint32 labels (at most {_MAX_LABEL})")
    final = final.astype(np.uint32) + np.uint32(1)
    tables = [np.concatenate((np.zeros(1, dtype=np.uint32), final[base[c]:base[c + 1]]))
              for c in range(len(parts))]
    return int(starts.size), tables


def _table_of(merged, position):
    if position < 0:
        return np.zeros(1, dtype=np.uint32)
    return merged[1][position]


def _relabel_chunk(block, table, connectivity):
    """Step 4: the chunk's final labels."""
    labels, count = _label_block(block, connectivity)
    if count == 0:
        return labels
    if not labels.flags.writeable:
        labels = labels.copy()
    flat = labels.reshape(-1)
    # In pieces: take() turns its indices into intp, 8 bytes a voxel. No label exceeds
    # count, the table's last entry, so "clip" clips nothing and spares the checks.
    for start in range(0, flat.size, _PIECE):
        piece = flat[start:start + _PIECE]
        np.take(table, piece, out=piece, mode="clip")
    return labels

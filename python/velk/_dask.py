"""Connected-component labelling of 3-D dask arrays, chunk by chunk on dask's scheduler.

``label(array)`` gives the labels that ``velk.label`` gives on the whole array. No task
holds more than one chunk, or the faces of two neighbouring groups of chunks, or one
chunk's tables: the work and the memory spread over the cluster with the volume.

1. Each chunk is labelled by ``velk.label``. Each chunk label is known by its *id*, the
   global linear index (z, then y, then x; x fastest) of its first voxel. The task keeps
   the ids and the chunk's faces towards its neighbours as ids (-1 in background).
2. Joins, upwards. Neighbouring groups of chunks are joined two at a time, along the
   axis where the groups are thinnest, until one group holds the volume. A join
   compares the two faces that meet, voxel pairs across the plane as far as the
   connectivity reaches (of one value, for a multilabel segmentation, whose faces
   carry their values), joins the ids that touch (union-find) and gives each joined
   piece its smallest id, so that a piece's id is always its first voxel. It keeps the
   ids it changed, and hands the group's outer faces on renumbered, except those on the
   volume's border.
3. Downwards: each group learns the id at the top of every id on its faces, and each
   chunk the final id of each of its labels: the first voxel of its component. A label
   whose final id is its own is the *root* of its component.
4. Numbering. A component's label is the rank of its root's id in raster order. Raster
   order runs over the rows (z, y) in turn, and across a row through the chunks along
   x in turn, so that the rank is the number of roots in the rows before, plus those
   of the same row in the chunks before along x, plus the root's place among its
   chunk's roots in the row. Each chunk counts its roots per row: blocks of an array
   of shape (Z, Y, chunks along x) whose exclusive cumulative sum in C order, taken
   with dask's cumsum block by block, gives each chunk's offset per row.
5. Upwards, the labels of the roots seen on the groups' faces; downwards, the label of
   every id on them, which the labels that are not roots take. Each chunk then has its
   table, chunk label -> final label.
6. Each chunk is labelled again and mapped through its table: the lazy result.

Steps 1-5 run when ``label`` is called, so that ``n`` is a plain int; step 6 runs when
the labels are computed or stored. Labelling every chunk twice, rather than keeping the
chunk labels, keeps each worker's memory to a few chunks (velk.label is cheap next to
reading a chunk).
"""

import itertools

import numpy as np

import dask
import dask.array as da
from dask.base import tokenize
from dask.highlevelgraph import HighLevelGraph

from ._dask_files import geometry_of, remember_geometry
from ._label import check_label_count, label_dtype, neighbourhood

__all__ = ["label", "statistics"]

# Largest |dz| + |dy| + |dx| of a neighbour offset, per connectivity.
_REACH = {6: 1, 18: 2, 26: 3}
# Voxels per piece in the passes over a chunk's labels, which bounds their temporaries.
_PIECE = 1 << 16
_NONE = np.empty(0, dtype=np.int64)


def label(array, connectivity: int = 26, *, dtype="int32",
          multilabel: bool = False) -> "tuple[da.Array, int]":
    """Label the connected components of the non-zero voxels of a 3-D Dask array.

    With multilabel=True, of a segmentation. The labels are, voxel for voxel, those
    velk.label gives on the whole array.

    Parameters
    ----------
    array : dask.array.Array, shape (z, y, x)
        Or anything ``dask.array.asarray`` takes; any chunking with known chunk sizes,
        dtype bool, integer or floating point; its non-zero voxels are foreground.
    connectivity : int or array_like, optional
        6, 18 or 26 (the default), or skimage's 1, 2, 3, or a symmetric 3 x 3 x 3 array,
        as for velk.label: the neighbours of a voxel that join it to a component.
    dtype : dtype, optional
        The labels' dtype: int32 (the default, as velk.label's), uint32 or int64.
    multilabel : bool, optional
        False (the default): every non-zero voxel is foreground, all alike. True: `array` is
        a segmentation of integers (or bools), and two neighbours are connected when they
        hold the same non-zero value, as for ``velk.label(..., multilabel=True)``; the faces
        that chunks compare then carry their values too (the values' bytes more per face
        voxel).

    Returns
    -------
    labels : dask.array.Array
        Lazy, of `dtype`, with the shape and chunks of `array`: 0 in background and 1..n in
        foreground, components numbered in the raster order of their first voxels, as
        scipy.ndimage.label numbers them.
    n : int
        The number of components, a plain int, **computed** during this call.

    Raises
    ------
    ValueError
        Before any task runs: an array that is not 3-D, has unknown chunk sizes or an
        unsupported dtype (complex, object, strings, dates), or a connectivity other than
        those above.
    TypeError
        Another label dtype, or a multilabel segmentation that does not hold integers.
    OverflowError
        The components do not fit `dtype`.

    See Also
    --------
    velk.label, statistics, dask_image.ndmeasure.label

    Notes
    -----
    The call runs the first pass over the chunks (each chunk read and labelled once, on the
    current Dask scheduler: the threaded one, or a ``dask.distributed`` client when one is
    active); computing or storing `labels` (``labels.to_zarr(...)``) reads and labels each
    chunk again. Keep the array's inputs unchanged in between. Dask's own progress
    reporting (dask.diagnostics.ProgressBar, distributed's dashboard) shows both.

    Memory: a task holds one chunk and its labels (4 bytes a voxel), or the faces that two
    neighbouring groups of chunks turn to the rest of the volume (8 bytes a face voxel),
    never all the components; the site's page on volumes larger than memory gives the
    figures.

    Examples
    --------
    >>> import dask.array as da
    >>> import velk.dask
    >>> mask = np.zeros((4, 4, 4), bool)
    >>> mask[0, 0, :] = mask[3, 3, :] = True
    >>> labels, n = velk.dask.label(da.from_array(mask, chunks=2))
    >>> n, labels.chunks[0]
    (2, (2, 2))
    >>> bool((labels.compute() == velk.label(mask)[0]).all())
    True
    """
    wanted = label_dtype(dtype)
    connectivity = _checked_connectivity(connectivity)
    array = da.asarray(array)
    if array.ndim != 3:
        raise ValueError(f"velk.dask.label needs a 3-D array, got {array.ndim} dimensions")
    if array.dtype.kind not in "biuf":
        raise ValueError(
            f"velk.dask.label needs a bool, integer or floating point array, got {array.dtype}"
        )
    multilabel = bool(multilabel)
    if multilabel and array.dtype.kind not in "biu":
        raise TypeError(f"a multilabel segmentation must hold integers, not {array.dtype}")
    if any(np.isnan(size) for sizes in array.chunks for size in sizes):
        raise ValueError(
            "velk.dask.label needs known chunk sizes: call compute_chunk_sizes() first"
        )
    if array.size == 0:
        return da.zeros(array.shape, chunks=array.chunks, dtype=wanted), 0

    geometry = geometry_of(array)  # before optimising fuses the layers that carry it
    (array,) = dask.optimize(array)
    token = tokenize(array, connectivity, multilabel)
    grid = _Grid(array.chunks)
    how = (connectivity, multilabel)
    tables, n = _Tables(array, how, grid, token).run()
    check_label_count(n, wanted)

    name = "velk-label-" + token + "-" + wanted.name
    layer = {}
    for index in np.ndindex(*array.numblocks):
        if index in grid.position:
            layer[(name,) + index] = (_relabel_chunk, (array.name,) + index,
                                      (tables.name,) + index, how, wanted)
        else:
            layer[(name,) + index] = (np.zeros, grid.block_shape(index), wanted)
    graph = HighLevelGraph.from_collections(name, layer, dependencies=[array, tables])
    labels = da.Array(graph, name, chunks=array.chunks, dtype=wanted,
                      meta=np.empty((0, 0, 0), dtype=wanted))
    remember_geometry(labels, geometry)
    return labels, n


def _checked_connectivity(connectivity):
    """6, 18 or 26, or a 3 x 3 x 3 neighbourhood of another shape as nested tuples of
    bools (a literal a task can hold); ValueError as velk.label raises it."""
    cells = neighbourhood(connectivity, None, 3)
    if not isinstance(cells, np.ndarray):
        return int(cells)
    for number in _REACH:
        if np.array_equal(cells, _cells(number)):
            return number
    return tuple(tuple(tuple(bool(c) for c in row) for row in plane) for plane in cells)


def _cells(connectivity):
    """The 3 x 3 x 3 bool neighbourhood of a connectivity of _checked_connectivity."""
    if isinstance(connectivity, int):
        offsets = np.abs(np.indices((3, 3, 3)) - 1).sum(axis=0)
        return offsets <= _REACH[connectivity]
    return np.array(connectivity, dtype=bool)


class _Grid:
    """The chunks of an array that hold voxels, by their block index and by their rank
    along each axis among the chunks with voxels. Chunks of size 0 are left out: the
    chunks on either side of one touch each other."""

    def __init__(self, chunks):
        self.chunks = chunks
        self.shape = tuple(int(sum(sizes)) for sizes in chunks)
        self.starts = [np.concatenate(([0], np.cumsum(sizes)[:-1])).astype(np.int64)
                       for sizes in chunks]
        # Along each axis, the block indices of the chunks with voxels.
        self.kept = [[i for i, size in enumerate(sizes) if size > 0] for sizes in chunks]
        self.blocks = list(itertools.product(*self.kept))
        self.position = {index: p for p, index in enumerate(self.blocks)}
        # Block index -> its ranks along the axes among the kept chunks.
        rank = [{block: r for r, block in enumerate(kept)} for kept in self.kept]
        self.ranks = {index: tuple(rank[a][index[a]] for a in range(3)) for index in self.blocks}

    def block_shape(self, index):
        return tuple(int(self.chunks[a][index[a]]) for a in range(3))

    def origin(self, index):
        return tuple(int(self.starts[a][index[a]]) for a in range(3))


class _Tables:
    """Builds and runs the graph of steps 1-5 over the chunks of `array`."""

    def __init__(self, array, how, grid, token):
        self.array = array
        self.how = how  # (connectivity, multilabel)
        self.grid = grid
        self.token = token
        self.dsk = {}

    def key(self, step, *index):
        return ("velk-label-" + step + "-" + self.token,) + tuple(index)

    def task(self, key, *task):
        self.dsk[key] = task
        return key

    def part(self, step, of, item, *index):
        """A task that takes item `item` of the result of task `of`: each part of a
        result is then released as soon as its own users are done."""
        return self.task(self.key(step, *index), _item, of, item)

    def run(self):
        grid, shape = self.grid, self.grid.shape
        connectivity = self.how[0]
        # Step 1, and the groups of one chunk each, by the chunk's ranks. A chunk
        # keeps the faces it turns to its neighbours, not those on the volume's border.
        nodes = {}
        for index in grid.blocks:
            ranks = grid.ranks[index]
            sides = tuple((a, high) for a in range(3) for high in (0, 1)
                          if (ranks[a] > 0, ranks[a] < len(grid.kept[a]) - 1)[high])
            summary = self.task(self.key("chunk", *index), _chunk_summary,
                                (self.array.name,) + index, self.how,
                                grid.origin(index), shape, sides)
            nodes[ranks] = _Node(index, None, self.part("faces", summary, 1, *index),
                                 self.part("ids", summary, 2, *index))
            nodes[ranks].firsts = self.part("firsts", summary, 0, *index)
        # Step 2: joins of neighbouring groups, two by two, along the thinnest axis.
        groups = [len(kept) for kept in grid.kept]
        level = 0
        while max(groups) > 1:
            axis = min((a for a in range(3) if groups[a] > 1),
                       key=lambda a: shape[a] / groups[a])
            level += 1
            joined = {}
            for g in itertools.product(*(range(count) for count in groups)):
                if g[axis] % 2:
                    continue
                up = g[:axis] + (g[axis] // 2,) + g[axis + 1:]
                high = g[:axis] + (g[axis] + 1,) + g[axis + 1:]
                if high[axis] == groups[axis]:
                    joined[up] = nodes[g]  # the odd one out goes up as it is
                    continue
                a, b = nodes[g], nodes[high]
                join = self.task(self.key("join", level, *up), _join, a.faces, b.faces,
                                 axis, connectivity)
                node = _Node(None, (a, b, axis), self.part("faces", join, 0, level, *up),
                             self.part("ids", join, 2, level, *up))
                node.changes = self.part("changes", join, 1, level, *up)
                joined[up] = node
            groups[axis] = (groups[axis] + 1) // 2
            nodes = joined
        (top,) = nodes.values()

        # Step 3: the final ids of the ids on every group's faces, downwards.
        top.final = self.task(self.key("final", "top"), _no_map)
        order = top.downwards()
        serial = {node: n for n, node in enumerate(order)}
        for n, node in enumerate(order):
            if node.children is None:
                continue
            for child in node.children[:2]:
                child.final = self.task(self.key("final", serial[child]), _down_ids,
                                        node.final, node.changes, child.ids)
        leaves = [node for node in order if node.children is None]

        # Step 4: roots per row, and their offsets.
        counts = {}
        for leaf in leaves:
            roots = self.task(self.key("roots", *leaf.index), _leaf_roots, leaf.firsts,
                              leaf.final, grid.origin(leaf.index), shape,
                              grid.block_shape(leaf.index))
            leaf.roots = self.part("root-mask", roots, 0, *leaf.index)
            counts[leaf.index] = self.part("root-count", roots, 1, *leaf.index)
        offsets, total = self.offsets(counts)

        # Step 5: the labels of the roots on the faces, upwards, then of every face id.
        for leaf in leaves:
            labelled = self.task(self.key("root-labels", *leaf.index), _root_labels,
                                 leaf.firsts, leaf.roots,
                                 (offsets.name,) + grid.ranks[leaf.index],
                                 grid.origin(leaf.index), shape,
                                 grid.block_shape(leaf.index), leaf.final)
            leaf.labels = self.part("labels", labelled, 0, *leaf.index)
            leaf.seen = self.part("seen", labelled, 1, *leaf.index)
        for n, node in reversed(list(enumerate(order))):
            if node.children is not None:
                a, b, _ = node.children
                node.seen = self.task(self.key("seen", n), _up_labels, a.seen, b.seen,
                                      node.final)
        top.face_labels = self.task(self.key("face-labels", "top"), _no_map)
        for n, node in enumerate(order):
            if node.children is None:
                continue
            a, b, _ = node.children
            for child in (a, b):
                child.face_labels = self.task(self.key("face-labels", serial[child]),
                                              _down_labels, node.face_labels, node.changes,
                                              a.seen, b.seen, child.ids)
        name = self.key("table")[0]
        for leaf in leaves:
            self.task((name,) + leaf.index, _table, leaf.labels, leaf.firsts,
                      leaf.face_labels)
        for index in np.ndindex(*self.array.numblocks):
            if index not in grid.position:
                self.task((name,) + index, _no_table)

        graph = HighLevelGraph.from_collections(name, self.dsk,
                                                dependencies=[self.array, offsets])
        tables = da.Array(graph, name, chunks=tuple((1,) * nb for nb in self.array.numblocks),
                          dtype=object, meta=np.empty((0, 0, 0), dtype=object))
        # Persisted, the tables stay where they were made and each relabel task fetches
        # only its own.
        tables, total = dask.persist(tables, total)
        return tables, int(total.compute())

    def offsets(self, counts):
        """The exclusive cumulative sum in C order of the root counts per row and chunk
        along x, an array of shape (Z, Y, chunks along x) whose block of the chunk of
        ranks r is counts[r] (chunks of size 0 left out); and the total."""
        grid = self.grid
        name = self.key("counts")[0]
        dsk = dict(self.dsk)
        dsk.update({(name,) + grid.ranks[index]: key for index, key in counts.items()})
        graph = HighLevelGraph.from_collections(name, dsk, dependencies=[self.array])
        sizes = [tuple(grid.chunks[a][i] for i in grid.kept[a]) for a in range(2)]
        per_row = da.Array(graph, name, chunks=(sizes[0], sizes[1], (1,) * len(grid.kept[2])),
                           dtype=np.int64, meta=np.empty((0, 0, 0), dtype=np.int64))
        rows = per_row.sum(axis=2)
        planes = rows.sum(axis=1)
        offsets = ((da.cumsum(per_row, axis=2) - per_row)
                   + (da.cumsum(rows, axis=1) - rows)[:, :, None]
                   + (da.cumsum(planes, axis=0) - planes)[:, None, None])
        return offsets, planes.sum()


class _Node:
    """A group of chunks in the join tree: a chunk (`index`) or the join of two groups
    (`children`: lower, upper, axis), with the keys of the tasks that hold what is known
    of it."""

    def __init__(self, index, children, faces, ids):
        self.index = index
        self.children = children
        self.faces = faces
        self.ids = ids
        self.changes = None

    def downwards(self):
        """This node and those below it, every parent before its children."""
        order, todo = [], [self]
        while todo:
            node = todo.pop()
            order.append(node)
            if node.children is not None:
                todo.extend(node.children[:2])
        return order


# ---- The tasks --------------------------------------------------------------------------
#
# Maps from ids to values are pairs (keys, values) of arrays, keys sorted ascending.


def _item(result, item):
    return result[item]


def _no_map():
    return _NONE, _NONE


def _no_table():
    return np.zeros(1, dtype=np.int64)


def _lookup(mapping, ids):
    """(found, values): for each of `ids` whether `mapping` has it, and its value there
    (anything where not found)."""
    keys, values = mapping
    if keys.size == 0:
        return np.zeros(ids.shape, dtype=bool), np.zeros(ids.shape, dtype=np.int64)
    at = np.minimum(np.searchsorted(keys, ids), keys.size - 1)
    return keys[at] == ids, values[at]


def _mapped(mapping, ids):
    """`ids` with those that `mapping` has replaced by their values."""
    found, values = _lookup(mapping, ids)
    return np.where(found, values, ids)


def _foreground(block):
    block = np.asarray(block)
    if block.dtype == np.bool_ or block.dtype == np.uint8:
        return block
    return block != 0


def _label_block(block, how):
    """velk.label on one chunk, `how` = (connectivity, multilabel): (labels as a
    C-ordered uint32 array, count)."""
    connectivity, multilabel = how
    block = np.asarray(block) if multilabel else _foreground(block)
    if block.size == 0:
        return np.zeros(block.shape, dtype=np.uint32), 0
    import velk

    labels, count = velk.label(block, connectivity, multilabel=multilabel)
    labels = np.asarray(labels)
    if labels.dtype == np.int32 and labels.flags.c_contiguous:
        labels = labels.view(np.uint32)  # labels are never negative
    return np.ascontiguousarray(labels, dtype=np.uint32), int(count)


def _chunk_summary(block, how, origin, shape, sides):
    """Step 1: (ids of labels 1..count, ascending; the faces on `sides`, a dict
    (axis, high) -> (ids of the chunk's outermost plane there, -1 in background, and
    for a multilabel segmentation the plane's values, else None); the ids on those
    faces, unique)."""
    labels, count = _label_block(block, how)
    firsts = _first_voxels(labels, count, origin, shape)
    ids = np.concatenate(([-1], firsts))
    faces = {}
    for axis, high in sides:
        plane = (slice(None),) * axis + (-1 if high else 0,)
        # Copies, so that the chunk itself is not kept.
        values = np.array(np.asarray(block)[plane]) if how[1] else None
        faces[(axis, high)] = (ids[labels[plane]], values)
    return firsts, faces, _face_ids(faces)


def _face_ids(faces):
    found = [np.unique(ids) for ids, _ in faces.values()]
    found = np.unique(np.concatenate(found)) if found else _NONE
    return found[found >= 0]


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


def _join(lower, upper, axis, connectivity):
    """Step 2: joins two groups that meet across a plane perpendicular to `axis`,
    `lower` before `upper`, given their faces. Returns (the joined group's faces, the
    ids changed as a map, the ids on the joined group's faces)."""
    lower, upper = dict(lower), dict(upper)  # a task's inputs stay as they were
    (mine, mine_values), (theirs, theirs_values) = lower.pop((axis, 1)), upper.pop((axis, 0))
    # The neighbourhood's plane one step along `axis`: (du, dv) over the face's two axes.
    across = np.moveaxis(_cells(connectivity), axis, 0)[2]
    a, b = [], []
    for du, dv in itertools.product((-1, 0, 1), repeat=2):
        if not across[1 + du, 1 + dv]:
            continue
        here = (slice(max(0, -du), mine.shape[0] - max(0, du)),
                slice(max(0, -dv), mine.shape[1] - max(0, dv)))
        there = (slice(max(0, du), mine.shape[0] - max(0, -du)),
                 slice(max(0, dv), mine.shape[1] - max(0, -dv)))
        x, y = mine[here].ravel(), theirs[there].ravel()
        touch = (x >= 0) & (y >= 0)
        if mine_values is not None:  # a segmentation: only voxels of one value join
            touch &= mine_values[here].ravel() == theirs_values[there].ravel()
        a.append(x[touch])
        b.append(y[touch])
    changes = _unions(np.concatenate(a), np.concatenate(b))
    faces = {}
    for side in set(lower) | set(upper):
        if side[0] == axis:
            ids, values = lower.get(side, upper.get(side))
        else:  # the two halves of the joined group's face, along `axis`
            along = axis - (axis > side[0])
            ids = np.concatenate((lower[side][0], upper[side][0]), axis=along)
            values = lower[side][1]
            if values is not None:
                values = np.concatenate((values, upper[side][1]), axis=along)
        faces[side] = (_mapped(changes, ids), values)
    return faces, changes, _face_ids(faces)


def _unions(a, b):
    """The ids of the pairs (a[i], b[i]) joined into classes, each class given its
    smallest id: the map of the ids that change."""
    if a.size == 0:
        return _NONE, _NONE
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import connected_components

    nodes, ends = np.unique(np.concatenate((a, b)), return_inverse=True)
    links = coo_matrix((np.ones(a.size, dtype=bool), (ends[:a.size], ends[a.size:])),
                       shape=(nodes.size, nodes.size))
    _, component = connected_components(links, directed=False)
    # Nodes are ascending: a class's first node is its smallest id.
    _, first = np.unique(component, return_index=True)
    smallest = nodes[first][component]
    changed = smallest != nodes
    return nodes[changed], smallest[changed]


def _down_ids(final, changes, ids):
    """Step 3: the final ids of the ids on a group's faces, from its parent's map of
    final ids and the parent's join's changes."""
    return ids, _mapped(final, _mapped(changes, ids))


def _row_keys(ids, origin, shape, block_shape):
    """Row (z, y) within a chunk of each of the global linear indices `ids`."""
    _, dim_y, dim_x = shape
    rows = ids // dim_x
    return (rows // dim_y - origin[0]) * block_shape[1] + (rows % dim_y - origin[1])


def _leaf_roots(firsts, final, origin, shape, block_shape):
    """Step 4: (whether each chunk label is its component's root, the roots per row of
    the chunk as a (z, y, 1) block)."""
    roots = _mapped(final, firsts) == firsts
    rows = _row_keys(firsts[roots], origin, shape, block_shape)
    counts = np.bincount(rows, minlength=block_shape[0] * block_shape[1])
    return roots, counts.reshape(block_shape[0], block_shape[1], 1).astype(np.int64)


def _root_labels(firsts, roots, offsets, origin, shape, block_shape, final):
    """Step 5: (the final label of each chunk label that is a root, 0 for the others;
    the labels of the roots on the chunk's faces, as a map)."""
    ids = firsts[roots]
    rows = _row_keys(ids, origin, shape, block_shape)
    # Ids ascend, and rows with them: a root's place in its row.
    place = np.arange(ids.size) - np.searchsorted(rows, rows, side="left")
    labels = np.zeros(firsts.size, dtype=np.int64)
    labels[roots] = offsets.reshape(-1)[rows] + place + 1
    keys, values = final
    seen = keys[keys == values]
    return labels, (seen, labels[np.searchsorted(firsts, seen)])


def _merged(a, b):
    keys = np.concatenate((a[0], b[0]))
    order = np.argsort(keys, kind="stable")
    return keys[order], np.concatenate((a[1], b[1]))[order]


def _up_labels(lower, upper, final):
    """Step 5, upwards: the labels of the roots on a group's faces, from its halves'."""
    keys, values = final
    seen = keys[keys == values]
    found, labels = _lookup(_merged(lower, upper), seen)
    assert found.all()
    return seen, labels


def _down_labels(labels, changes, lower, upper, ids):
    """Step 5, downwards: the labels of the ids on a group's faces. An id the parent
    sees on its own faces takes the parent's label; any other belongs to a component
    that the parent holds whole, whose root one of its halves sees."""
    joined = _mapped(changes, ids)
    found, values = _lookup(labels, joined)
    if not found.all():
        inside, more = _lookup(_merged(lower, upper), joined[~found])
        assert inside.all()
        values[~found] = more
    return ids, values


def _table(labels, firsts, face_labels):
    """The chunk's table: entry l the final label of chunk label l (0 for background)."""
    joined = labels == 0
    found, values = _lookup(face_labels, firsts[joined])
    assert found.all()
    table = np.concatenate(([0], labels))
    table[1:][joined] = values
    return table


def _relabel_chunk(block, table, how, dtype):
    """Step 6: the chunk's final labels."""
    labels, count = _label_block(block, how)
    table = table.astype(dtype)
    if count == 0:
        return labels.astype(dtype) if labels.dtype != dtype else labels
    result = np.empty(labels.shape, dtype=dtype)
    flat, out = labels.reshape(-1), result.reshape(-1)
    # In pieces: take() turns its indices into intp, 8 bytes a voxel. No label exceeds
    # count, the table's last entry, so "clip" clips nothing and spares the checks.
    for start in range(0, flat.size, _PIECE):
        np.take(table, flat[start:start + _PIECE], out=out[start:start + _PIECE], mode="clip")
    return result


# ---- Component statistics of a chunked label array --------------------------------------


def statistics(labels, voxel_size=None, surface: bool = False, moments: bool = False, *,
               spacing=None, intensity=None) -> "dict[str, np.ndarray]":
    """velk.statistics of a 3-D Dask array of labels, chunk by chunk.

    The same table, value for value, as velk.statistics of the whole array with the same
    voxel sizes. Each chunk's sums (a row per label it holds, integers) are computed by a
    task of its own, taken from the workers as soon as each is done, and merged on the
    client; with `surface`, the faces between two chunks within one label, which both
    chunks count as outside, are counted on the planes between chunks (two voxels thick)
    and taken off. A task holds one chunk and the rows of its own labels (a bit more for
    each of the n labels), however many components the volume has; the client holds the
    chunks' rows and the table, O(n).

    Parameters
    ----------
    labels : dask.array.Array of int, shape (z, y, x)
        0 background, 1..n components (for instance the labels of velk.dask.label).
    voxel_size : (float, float, float), optional
        The (x, y, z) voxel sizes, mm, for the physical columns (volume_mm3,
        ``centroid_mm-*``, surface_area_mm2, the moments); if None (and no spacing), those of
        the file the labels were computed from (velk.dask.read, through geometry_of),
        else (1, 1, 1), so that those columns are then in voxel units.
    surface, moments : bool, optional
        As for velk.statistics.
    spacing : (float, float, float), optional
        The same sizes in the array's axis order (z, y, x), as scipy and skimage take them;
        give voxel_size or spacing, not both.
    intensity : dask.array.Array, optional
        Of the labels' shape, bool, integer or float, rechunked as the labels: the columns
        intensity_mean, _min, _max and _std as velk.statistics gives them (NaN voxels make
        them NaN). Min and max are exact; mean and std come from float64 sums per chunk,
        equal to velk.statistics' to about 1e-12 relative where the values do not cancel.

    Returns
    -------
    dict of str to numpy.ndarray
        velk.statistics's table (one row per label 1..n, n the largest label).

    Raises
    ------
    ValueError
        An array that is not 3-D, negative labels, a largest label of 2**31 - 1 or more,
        a voxel size that is not positive and finite, or an intensity of another shape.
    TypeError
        A dtype that is not an integer one, or both voxel_size and spacing.

    See Also
    --------
    velk.statistics, label

    Examples
    --------
    >>> import dask.array as da
    >>> import velk.dask
    >>> labels = np.zeros((4, 4, 4), np.int32)
    >>> labels[1:3, 1:3, :] = 1
    >>> velk.dask.statistics(da.from_array(labels, chunks=2), surface=True)["area"]
    array([16])
    """
    from . import _args, _velk

    array = labels if isinstance(labels, da.Array) else da.asarray(labels)
    if voxel_size is None and spacing is None and geometry_of(array) is not None:
        voxel_size = geometry_of(array)[0]
    voxel_size = _args.voxel_size(voxel_size, spacing)

    if array.ndim != 3:
        raise ValueError(f"labels must be a 3-D array (z, y, x), got {array.ndim} dimensions")
    if array.dtype.kind not in "biu":
        raise TypeError(f"labels must be a bool or integer array, got {array.dtype}")
    surface, moments = bool(surface), bool(moments)
    starts = [np.concatenate([[0], np.cumsum(c)[:-1]]).astype(int) for c in array.chunks]
    blocks = array.to_delayed()
    parts = []
    for index in itertools.product(*(range(len(c)) for c in array.chunks)):
        origin = tuple(int(starts[a][index[a]]) for a in range(3))  # z, y, x
        parts.append(dask.delayed(_block_sums)(blocks[index], origin, surface, moments))
    seams = []
    if surface:
        for axis in range(3):
            # Each plane between two non-empty chunks once: an empty chunk repeats a
            # start, and one at either end puts a start on the border.
            for p in sorted(set(int(b) for b in np.cumsum(array.chunks[axis])[:-1])
                            - {0, array.shape[axis]}):
                low = [slice(None)] * 3
                high = [slice(None)] * 3
                low[axis] = int(p) - 1
                high[axis] = int(p)
                seams.append(dask.delayed(_shared_faces)(array[tuple(low)], array[tuple(high)],
                                                         2 - axis))
    values = []
    if intensity is not None:
        intensity = intensity if isinstance(intensity, da.Array) else da.asarray(intensity)
        if intensity.shape != array.shape:
            raise ValueError(f"intensity must have the shape of the labels, {array.shape}, "
                             f"not {intensity.shape}")
        if intensity.dtype.kind not in "biuf":
            raise TypeError(f"intensity must be a bool, integer or float array, not "
                            f"{intensity.dtype}")
        pairs = zip(blocks.ravel(), intensity.rechunk(array.chunks).to_delayed().ravel())
        values = [dask.delayed(_block_intensity)(b, v) for b, v in pairs]
    # Each result is taken from the workers as soon as it is done, so that none keeps the
    # tables of its blocks until the last block is summed; the sums are merged once the
    # largest label, the table's length, is known.
    tasks = [("sums", p) for p in parts] + [("seam", p) for p in seams] + \
        [("values", p) for p in values]
    found = {"sums": [], "seam": [], "values": []}
    for kind, result in _results_as_done(tasks):
        found[kind].append(result)
    parts, seams, values = found["sums"], found["seam"], found["values"]
    n = max([top for top, _ in parts], default=0)
    merger = _velk.StatisticsMerger(n, array.shape, surface, moments)
    while parts:  # each block's sums released once merged
        _, (labels, words) = parts.pop()
        merger.add(labels, words)
    shared = None
    if seams:
        shared = np.zeros(3 * (n + 1), dtype=np.uint64)
        for axis, labels, counts in seams:
            np.add.at(shared, 3 * labels + axis, counts.astype(np.uint64))
    table = merger.finish(voxel_size, shared)
    if intensity is not None:
        table.update(_intensity_columns(values, n))
    return table


def _results_as_done(tasks):
    """(tag, result) of each (tag, delayed) of `tasks`, in the order they finish: on a
    dask.distributed client each result is fetched and released on the workers as soon
    as it is done; on other schedulers they are computed together."""
    try:
        from distributed import as_completed, default_client

        client = default_client()
    except (ImportError, ValueError):
        client = None
    if client is None or dask.config.get("scheduler", None) not in (None, "dask.distributed"):
        yield from zip([tag for tag, _ in tasks], dask.compute(*[t for _, t in tasks]))
        return
    futures = client.compute([t for _, t in tasks])
    tag_of = {future.key: tag for future, (tag, _) in zip(futures, tasks)}
    done = as_completed(futures, with_results=True)
    del futures
    for future, result in done:
        tag = tag_of[future.key]
        future.release()
        del future
        yield tag, result


def _block_sums(block, origin, surface, moments):
    """The largest label of one chunk and its sums; `origin` (z, y, x)."""
    from . import _velk
    from ._args import labels_uint32

    block, top = labels_uint32(np.asarray(block), copy=False, threads=1)
    sums = _velk.block_statistics(block, top, (origin[2], origin[1], origin[0]), surface,
                                  moments)
    return top, sums


def _block_intensity(block, values):
    """The intensity sums of one chunk: (labels, counts, sums, sums of squares, minima,
    maxima), a row per label it holds, in float64."""
    labels = np.asarray(block).reshape(-1)
    voxels = np.asarray(values).reshape(-1)
    inside = labels > 0
    labels = labels[inside].astype(np.int64)
    voxels = voxels[inside].astype(np.float64)
    order = np.argsort(labels, kind="stable")
    labels, voxels = labels[order], voxels[order]
    if labels.size == 0:
        empty = np.empty(0)
        return _NONE, _NONE, empty, empty, empty, empty
    starts = np.flatnonzero(np.r_[True, labels[1:] != labels[:-1]])
    return (labels[starts], np.diff(np.r_[starts, labels.size]),
            np.add.reduceat(voxels, starts), np.add.reduceat(voxels * voxels, starts),
            np.minimum.reduceat(voxels, starts), np.maximum.reduceat(voxels, starts))


def _intensity_columns(parts, n):
    """velk.statistics' intensity columns, labels 1..n, from the chunks' sums."""
    count = np.zeros(n + 1, dtype=np.int64)
    total, square = np.zeros(n + 1), np.zeros(n + 1)
    low, high = np.full(n + 1, np.inf), np.full(n + 1, -np.inf)
    for labels, counts, sums, squares, mins, maxs in parts:
        np.add.at(count, labels, counts)
        np.add.at(total, labels, sums)
        np.add.at(square, labels, squares)
        np.minimum.at(low, labels, mins)
        np.maximum.at(high, labels, maxs)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = total / count
        deviation = np.sqrt(np.maximum(square / count - mean * mean, 0))
    deviation[np.isnan(mean)] = np.nan
    empty = count == 0
    low[empty] = high[empty] = np.nan
    return {"intensity_mean": mean[1:], "intensity_min": low[1:], "intensity_max": high[1:],
            "intensity_std": deviation[1:]}


def _shared_faces(low, high, axis):
    """The faces between two planes of voxels across a chunk border within one label:
    (axis, the labels that have some, their counts), axis 0 x, 1 y, 2 z."""
    low = np.asarray(low)
    high = np.asarray(high)
    same = (low == high) & (low > 0)
    labels, counts = np.unique(low[same].astype(np.int64), return_counts=True)
    return axis, labels, counts

"""velk.dask.label against velk.label on the whole array."""

import numpy as np
import pytest

dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")

import velk  # noqa: E402
import velk.dask  # noqa: E402
import velk._dask  # noqa: E402
from conftest import SANITISED  # noqa: E402

# distributed's LocalCluster on Debian's tornado.
pytestmark = pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")

CONNECTIVITIES = (6, 18, 26)

# (shape, chunks): chunks that do not divide the shape, one voxel thick along an
# axis, one voxel in every direction (every edge and corner is a chunk border), one
# chunk, and an empty chunk between two that touch.
CHUNKINGS = [
    ((13, 17, 19), (5, 6, 7)),
    ((8, 9, 10), (1, 3, 10)),
    ((5, 6, 7), 1),
    ((10, 11, 12), (10, 11, 12)),
    ((9, 9, 9), ((4, 0, 5), (3, 3, 3), (9,))),
]


def check(mask, chunks, connectivity, dtype=np.int32, **options):
    if dtype == np.int32:  # the default
        labels, n = velk.dask.label(da.from_array(mask, chunks=chunks), connectivity, **options)
    else:
        labels, n = velk.dask.label(da.from_array(mask, chunks=chunks), connectivity,
                                    dtype=dtype, **options)
    expected, expected_n = velk.label(mask, connectivity, **options)
    assert labels.dtype == dtype
    assert labels.chunks == da.from_array(mask, chunks=chunks).chunks
    assert type(n) is int and n == expected_n
    result = labels.compute()
    assert result.dtype == dtype
    np.testing.assert_array_equal(result, expected)
    return n


@pytest.mark.parametrize("connectivity", CONNECTIVITIES)
@pytest.mark.parametrize("density", [0.1, 0.3, 0.6])
@pytest.mark.parametrize("shape, chunks", CHUNKINGS)
def test_random_masks_match_whole_array(shape, chunks, density, connectivity, monkeypatch):
    # The passes over a chunk in pieces of 5 voxels (a row at a time where they go by
    # rows): labels begin and go on across piece borders.
    monkeypatch.setattr(velk._dask, "_PIECE", 5)
    mask = np.random.default_rng(int(density * 10)).random(shape) < density
    check(mask, chunks, connectivity)


def _uneven_neighbourhood():
    # The six faces and the four diagonals across z only, whose planes across each axis
    # differ: a join that mixes up the axes of a face finds other neighbours.
    cells = np.zeros((3, 3, 3), bool)
    cells[1, 1, :] = cells[1, :, 1] = cells[:, 1, 1] = True
    cells[0, 0, 1] = cells[2, 2, 1] = cells[0, 1, 0] = cells[2, 1, 2] = True
    return cells


@pytest.mark.parametrize("connectivity", [1, 2, 3, np.ones((3, 3, 3), int),
                                          _uneven_neighbourhood()])
@pytest.mark.parametrize("shape, chunks", CHUNKINGS[:3])
def test_connectivities_as_velk_label_takes_them(shape, chunks, connectivity):
    mask = np.random.default_rng(5).random(shape) < 0.3
    check(mask, chunks, connectivity)


def test_namespace_holds_the_public_names():
    assert [name for name in dir(velk.dask) if not name.startswith("__")] == sorted(
        velk.dask.__all__)


@pytest.mark.parametrize("connectivity", CONNECTIVITIES)
@pytest.mark.parametrize("shape, chunks", CHUNKINGS)
def test_segmentations_match_whole_array(shape, chunks, connectivity):
    # Regions of four values that touch each other everywhere, in runs so that some
    # reach across chunk borders: only voxels of one value join.
    rng = np.random.default_rng(sum(shape) + connectivity)
    segmentation = np.repeat(rng.integers(0, 4, (shape[0], shape[1], shape[2] // 2 + 1)),
                             2, axis=2)[:, :, :shape[2]].astype(np.int16)
    check(segmentation, chunks, connectivity, multilabel=True)
    # Values of 64 bits, which the chunks number apart, still meet their equals only.
    wide = np.array([0, 2**40, 2**40 + 1, 2**63], dtype=np.uint64)[segmentation]
    check(wide, chunks, connectivity, multilabel=True)


def test_segmentations_must_hold_integers():
    with dask.config.set(scheduler=forbidden):
        with pytest.raises(TypeError, match="float32"):
            velk.dask.label(da.ones((4, 4, 4), chunks=2, dtype=np.float32), multilabel=True)


def billiard(shape, steps, length):
    """A path of voxels that takes the given steps in turn, reflected at the walls."""
    mask = np.zeros(shape, dtype=np.uint8)
    position = np.zeros(3, dtype=int)
    signs = np.ones(3, dtype=int)
    mask[tuple(position)] = 1
    for i in range(length):
        step = np.array(steps[i % len(steps)]) * signs
        out = (position + step < 0) | (position + step >= shape)
        signs[out] *= -1
        position += np.where(out, -step, step)
        mask[tuple(position)] = 1
    return mask


@pytest.mark.parametrize(
    "steps, joined_from",
    [
        ([(1, 1, 1)], 26),  # voxels meet at corners only
        ([(0, 1, 1)] * 6 + [(1, 1, 0)], 18),  # at edges only
    ],
)
def test_diagonal_snakes_across_many_chunks(steps, joined_from):
    # Every voxel of such a path meets the next one diagonally, and no two of them
    # share a face (corner steps change every coordinate's parity, edge steps keep the
    # parity of z + y + x), so the path is one component from joined_from up and one
    # component per voxel below.
    mask = billiard((11, 13, 17), steps, 400)
    for connectivity in CONNECTIVITIES:
        n = check(mask, (2, 3, 4), connectivity)
        assert n == (1 if connectivity >= joined_from else int(mask.sum()))


@pytest.mark.parametrize("connectivity", [6, 26])
def test_chunks_of_a_million_voxels(connectivity):
    # Chunks larger than the pieces the chunk passes work in, a dense random one with
    # labels first met in every piece and solid balls with few labels.
    shape = (100, 128, 128)
    rng = np.random.default_rng(7)
    z, y, x = np.ogrid[:100, :128, :128]
    balls = np.zeros(shape, dtype=bool)
    for cz, cy, cx, r in rng.integers((0, 0, 0, 5), (100, 128, 128, 30), (12, 4)):
        balls |= (z - cz) ** 2 + (y - cy) ** 2 + (x - cx) ** 2 <= r * r
    for mask in (rng.random(shape) < 0.3, balls):
        check(mask, (70, 128, 128), connectivity)


@pytest.mark.parametrize(
    "values",
    [
        np.array([0, 1], dtype=np.uint8),
        np.array([0, 1, -3, 200], dtype=np.int16),
        np.array([0.0, 0.5, -1e-30, np.nan, np.inf], dtype=np.float32),
        np.array([0, 2**40], dtype=np.uint64),
    ],
    ids=lambda v: str(v.dtype),
)
def test_non_zero_voxels_are_foreground(values):
    volume = np.random.default_rng(3).choice(values, (9, 10, 11))
    labels, n = velk.dask.label(da.from_array(volume, chunks=4))
    expected, expected_n = velk.label(volume != 0)
    assert n == expected_n
    np.testing.assert_array_equal(labels.compute(), expected)


@pytest.mark.parametrize("fill", [0, 1])
def test_uniform_volumes(fill):
    mask = np.full((9, 10, 11), fill, dtype=np.uint8)
    for connectivity in CONNECTIVITIES:
        assert check(mask, (4, 3, 5), connectivity) == fill


def test_empty_array():
    labels, n = velk.dask.label(da.zeros((0, 4, 5), chunks=2, dtype=bool))
    assert n == 0 and labels.dtype == np.int32 and labels.compute().shape == (0, 4, 5)


@pytest.mark.parametrize("dtype", [np.uint32, np.int64])
def test_label_dtypes(dtype):
    mask = np.random.default_rng(4).random((9, 10, 11)) < 0.3
    check(mask, (4, 5, 6), 26, dtype)


def test_label_dtypes_too_small_or_of_another_kind():
    array = da.ones((4, 4, 4), chunks=2)
    with dask.config.set(scheduler=forbidden):
        for dtype in (np.int16, np.float64, "label"):
            with pytest.raises(TypeError):
                velk.dask.label(array, dtype=dtype)


def test_label_dtype_too_small_for_the_count(monkeypatch):
    # 32 components, counted as 2**31 for the check: one more than int32 holds
    mask = np.zeros((8, 8, 8), dtype=bool)
    mask[::2, ::2, ::4] = True
    check = velk._dask.check_label_count
    monkeypatch.setattr(velk._dask, "check_label_count", lambda n, d: check(n << 26, d))
    with pytest.raises(OverflowError, match="int32"):
        velk.dask.label(da.from_array(mask, chunks=4))
    assert velk.dask.label(da.from_array(mask, chunks=4), dtype=np.int64)[1] == 32


def forbidden(*args, **kwargs):
    raise AssertionError("a task was submitted")


def unknown_chunks():
    volume = da.ones((4, 4, 4), chunks=2)
    return volume[volume[:, 0, 0] > 0]


@pytest.mark.parametrize(
    "make, connectivity",
    [
        (lambda: da.ones((4, 4), chunks=2), 26),
        (lambda: da.ones((2, 2, 2, 2), chunks=1), 26),
        (lambda: da.ones((4, 4, 4), chunks=2, dtype=np.complex64), 26),
        (lambda: da.from_array(np.full((2, 2, 2), "a")), 26),
        (lambda: da.from_array(np.zeros((2, 2, 2), dtype="datetime64[s]")), 26),
        (unknown_chunks, 26),
        (lambda: da.ones((4, 4, 4), chunks=2), 4),
        (lambda: da.ones((4, 4, 4), chunks=2), 27),
        (lambda: da.ones((4, 4, 4), chunks=2), True),
        (lambda: da.ones((4, 4, 4), chunks=2), 26.0),
        (lambda: da.ones((4, 4, 4), chunks=2), "26"),
        (lambda: da.ones((4, 4, 4), chunks=2), np.ones((2, 3, 3))),
        (lambda: da.ones((4, 4, 4), chunks=2), np.eye(9).reshape(3, 3, 9)[:, :, :3]),
    ],
)
def test_bad_input_raises_before_any_task(make, connectivity):
    array = make()
    with dask.config.set(scheduler=forbidden):
        with pytest.raises(ValueError):
            velk.dask.label(array, connectivity)


@pytest.fixture(scope="module")
def cluster():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster:
        yield cluster


@pytest.fixture
def client(cluster):
    from distributed import Client

    with Client(cluster) as client:
        yield client


@pytest.mark.parametrize("connectivity", [6, 26])
def test_on_a_cluster_of_processes(client, connectivity):
    mask = np.random.default_rng(5).random((20, 21, 22)) < 0.3
    check(mask, (6, 7, 8), connectivity)


def test_zarr_round_trip_on_a_cluster(client, tmp_path):
    zarr = pytest.importorskip("zarr")
    mask = np.random.default_rng(6).random((24, 20, 18)) < 0.25
    stored = zarr.open(str(tmp_path / "mask.zarr"), mode="w", shape=mask.shape,
                       chunks=(10, 8, 18), dtype=np.uint8)
    stored[:] = mask
    labels, n = velk.dask.label(da.from_zarr(str(tmp_path / "mask.zarr")), 18)
    labels.to_zarr(str(tmp_path / "labels.zarr"))
    written = zarr.open(str(tmp_path / "labels.zarr"), mode="r")
    expected, expected_n = velk.label(mask, 18)
    assert n == expected_n
    assert written.dtype == np.int32 and written.chunks == (10, 8, 18)
    np.testing.assert_array_equal(written[:], expected)


@pytest.mark.skipif(SANITISED, reason="the sanitizers' own memory exceeds the workers' limit")
def test_statistics_of_millions_of_components_on_workers_of_little_memory():
    # 2 million components of one voxel: a chunk's task sums the few thousand of its own,
    # in memory for them alone; sums with room for every label of the volume in each task
    # took more than a worker's 300 MiB.
    distributed = pytest.importorskip("distributed")
    z, y, x = np.indices((160, 160, 160), sparse=True)
    mask = (z + y + x) % 2 == 0
    expected = velk.statistics(velk.label(mask, 6)[0], surface=True)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  memory_limit="300MiB", dashboard_address=None) as cluster:
        with distributed.Client(cluster):
            labels, n = velk.dask.label(da.from_array(mask, chunks=40), 6)
            table = velk.dask.statistics(labels, surface=True)
    assert n == mask.sum()
    assert table.keys() == expected.keys()
    for key in expected:
        np.testing.assert_array_equal(table[key], expected[key], err_msg=key)


@pytest.mark.skipif(SANITISED, reason="the sanitizers' own memory exceeds the workers' limit")
def test_millions_of_components_on_workers_of_little_memory():
    # 8.4 million components, one a voxel (no two of them share a face): the tables of
    # all of them take more than a worker's 400 MiB, which a task that joins them all
    # in one place exceeds. Every task here holds a chunk or the faces of two groups.
    distributed = pytest.importorskip("distributed")
    z, y, x = np.indices((256, 256, 256), sparse=True)
    mask = (z + y + x) % 2 == 0
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  memory_limit="400MiB", dashboard_address=None) as cluster:
        with distributed.Client(cluster):
            assert check(mask, 64, 6) == mask.size // 2

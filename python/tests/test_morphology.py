"""velk.distance_transform, velk.fill_holes and the morphology of masks and labels against
scipy.ndimage and skimage on small random volumes with anisotropic voxels."""

import doctest

import numpy as np
import pytest
import scipy.ndimage as ndi

import velk
from velk import _morphology

SIZE = (0.9, 0.7, 1.5)  # x, y, z
SAMPLING = SIZE[::-1]


def random_mask(shape, density, seed):
    return np.random.default_rng(seed).random(shape) < density


def ball(radius):
    """The ellipsoid of offsets (z, y, x) within radius * (1 + 1e-6) mm."""
    reach = [int(np.ceil(radius / s)) for s in SAMPLING]
    grid = np.mgrid[tuple(slice(-k, k + 1) for k in reach)].astype(float)
    squared = ((grid * np.array(SAMPLING)[:, None, None, None]) ** 2).sum(0)
    return squared <= (radius * (1 + 1e-6)) ** 2


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_distances_equal_scipy_for_masks_faces_and_signed(dtype):
    mask = random_mask((14, 17, 19), 0.7, 1)
    tolerance = 1e-4 if dtype == np.float32 else 1e-9
    inside = ndi.distance_transform_edt(mask, sampling=SAMPLING)
    outside = ndi.distance_transform_edt(~mask, sampling=SAMPLING)
    d = velk.distance_transform(mask, voxel_size=SIZE, dtype=dtype)
    assert d.dtype == dtype and d.shape == mask.shape
    np.testing.assert_allclose(d, inside, atol=tolerance)
    squared = velk.distance_transform(mask.astype(np.uint8), SIZE, dtype=dtype, squared=True)
    np.testing.assert_allclose(squared, inside**2, atol=10 * tolerance)
    faces = velk.distance_transform(mask, SIZE, dtype=dtype, faces_background=True)
    padded = ndi.distance_transform_edt(np.pad(mask, 1), sampling=SAMPLING)[1:-1, 1:-1, 1:-1]
    np.testing.assert_allclose(faces, padded, atol=tolerance)
    signed = velk.distance_transform(mask, SIZE, signed=True, dtype=dtype)
    np.testing.assert_allclose(signed, np.where(mask, -inside, outside), atol=tolerance)


@pytest.mark.parametrize("dtype", [np.uint8, np.int16, np.uint32, np.int64])
def test_each_label_is_its_own_region(dtype):
    labels = np.random.default_rng(2).integers(0, 5, (12, 13, 15)).astype(dtype)
    want = np.zeros(labels.shape)
    for label in range(1, 5):
        want += ndi.distance_transform_edt(labels == label, sampling=SAMPLING) * (labels == label)
    d = velk.distance_transform(labels, SIZE, dtype=np.float64)
    np.testing.assert_allclose(d, want, atol=1e-9)


def test_nearest_objects_are_labels_or_flat_indices():
    labels = np.zeros((13, 14, 16), np.int32)
    rng = np.random.default_rng(3)
    for label in range(1, 9):
        labels[tuple(rng.integers(0, n) for n in labels.shape)] = label
    want, where = ndi.distance_transform_edt(labels == 0, sampling=SAMPLING, return_indices=True)
    d, nearest = velk.distance_transform(labels, SIZE, return_nearest=True, dtype=np.float64)
    np.testing.assert_allclose(d, want, atol=1e-9)
    assert nearest.dtype == labels.dtype
    # Ties may go to another label at the same distance: compare distances to the label.
    for label in range(1, 9):
        to_label = ndi.distance_transform_edt(labels != label, sampling=SAMPLING)
        np.testing.assert_allclose(to_label[nearest == label], want[nearest == label], atol=1e-9)
    d, index = velk.distance_transform(labels > 0, SIZE, return_nearest=True)
    assert index.dtype == np.int64
    at = np.array(np.unravel_index(index, labels.shape))
    offsets = (at - np.indices(labels.shape)) * np.array(SAMPLING)[:, None, None, None]
    reach = np.sqrt((offsets**2).sum(0))
    np.testing.assert_allclose(reach, want, atol=1e-4)
    signed, nearest = velk.distance_transform(labels, SIZE, signed=True, return_nearest=True)
    assert signed.min() < 0 and (nearest != 0).all()


@pytest.mark.parametrize("seed", [4, 5])
def test_fill_holes_equals_scipy_in_3d_and_slice_by_slice(seed):
    mask = random_mask((16, 18, 20), 0.55, seed)
    np.testing.assert_array_equal(velk.fill_holes(mask), ndi.binary_fill_holes(mask))
    slices = np.stack([ndi.binary_fill_holes(s) for s in mask])
    np.testing.assert_array_equal(velk.fill_holes(mask, slices=True), slices)


@pytest.mark.parametrize("density", [0.5, 0.7])
def test_fill_holes_on_threads_equals_scipy(density):
    # Large enough for slabs on threads, dense enough for floods that outgrow their stacks.
    mask = random_mask((60, 64, 70), density, 3)
    want = ndi.binary_fill_holes(mask)
    slices = np.stack([ndi.binary_fill_holes(s) for s in mask])
    for threads in (1, 2, 7, 16):
        np.testing.assert_array_equal(velk.fill_holes(mask, threads=threads), want)
        np.testing.assert_array_equal(velk.fill_holes(mask, slices=True, threads=threads), slices)


def test_fill_holes_of_labels_fills_each_label_alone():
    labels = np.zeros((9, 9, 9), np.uint16)
    labels[1:8, 1:8, 1:8] = 5
    labels[3:6, 3:6, 3:6] = 0
    labels[2, 2, 0:3] = 0  # a hole open to the face x = 0
    want = labels.copy()
    want[3:6, 3:6, 3:6] = 5
    np.testing.assert_array_equal(velk.fill_holes(labels), want)
    one = ndi.binary_fill_holes(labels == 5)
    np.testing.assert_array_equal(velk.fill_holes(labels) == 5, one)
    labels[4, 4, 4] = 2  # the cavity now borders two labels and stays
    out = velk.fill_holes(labels)
    assert out[3, 3, 3] == 0 and out[4, 4, 4] == 2


@pytest.mark.parametrize("radius", [0.0, 1.4, 2.1, 3.0])
def test_ball_morphology_equals_scipy_with_the_ellipsoid(radius):
    mask = random_mask((18, 19, 21), 0.08, 6)
    se = ball(radius) if radius > 0 else np.ones((1, 1, 1), bool)
    dilated = ndi.binary_dilation(mask, se)
    np.testing.assert_array_equal(velk.dilate(mask, radius, SIZE), dilated)
    eroded = ndi.binary_erosion(dilated, se, border_value=1)
    np.testing.assert_array_equal(velk.erode(dilated, radius, SIZE), eroded)
    np.testing.assert_array_equal(velk.closing(mask, radius, SIZE), eroded)
    opened = ndi.binary_dilation(ndi.binary_erosion(dilated, se, border_value=1), se)
    np.testing.assert_array_equal(velk.opening(dilated, radius, SIZE), opened)


@pytest.mark.parametrize("connectivity,rank", [(6, 1), (18, 2), (26, 3)])
def test_steps_equal_scipy_iterations(connectivity, rank):
    mask = random_mask((13, 14, 15), 0.05, 7)
    se = ndi.generate_binary_structure(3, rank)
    grown = velk.dilate(mask, steps=3, connectivity=connectivity, threads=3)
    np.testing.assert_array_equal(grown, ndi.binary_dilation(mask, se, iterations=3))
    np.testing.assert_array_equal(
        velk.erode(grown, steps=2, connectivity=connectivity),
        ndi.binary_erosion(grown, se, iterations=2, border_value=1),
    )


def test_expand_labels_matches_skimage_up_to_ties():
    segmentation = pytest.importorskip("skimage.segmentation")
    labels = np.zeros((14, 15, 16), np.uint16)
    rng = np.random.default_rng(8)
    for label in range(1, 7):
        labels[tuple(rng.integers(0, n) for n in labels.shape)] = label
    grown = velk.expand_labels(labels, 3.0)
    want = segmentation.expand_labels(labels, 3.0)
    np.testing.assert_array_equal(grown > 0, want > 0)
    # Where the two differ, both labels lie at the same distance (a tie).
    to = np.stack(
        [np.zeros(labels.shape)] + [ndi.distance_transform_edt(labels != l) for l in range(1, 7)]
    )
    ours = np.take_along_axis(to, grown[None].astype(np.intp), 0)[0]
    theirs = np.take_along_axis(to, want[None].astype(np.intp), 0)[0]
    np.testing.assert_allclose(ours, theirs, atol=1e-5)
    # On anisotropic voxels: the nearest label within the distance.
    grown = velk.expand_labels(labels, 3.0, SIZE)
    to = np.stack([np.full(labels.shape, np.inf)] + [
        ndi.distance_transform_edt(labels != l, sampling=SAMPLING) for l in range(1, 7)])
    np.testing.assert_array_equal(grown > 0, to[1:].min(0) <= 3.0 * (1 + 1e-6))
    picked = np.take_along_axis(to, grown[None].astype(np.intp), 0)[0]
    np.testing.assert_allclose(picked[grown > 0], to[1:].min(0)[grown > 0], atol=1e-5)


def test_erode_labels_erodes_each_label_with_the_others_as_background():
    labels = np.ones((10, 11, 12), np.uint8)
    labels[:, :, 6:] = 2
    labels[2:4, 2:4, 2:4] = 0
    out = velk.erode_labels(labels, 1.0, (1.0, 1.0, 1.0))
    for label in (1, 2):
        se = ndi.generate_binary_structure(3, 1)
        want = ndi.binary_erosion(labels == label, se, border_value=1)
        np.testing.assert_array_equal(out == label, want)


def test_every_thread_count_gives_the_same_result():
    mask = random_mask((64, 64, 64), 0.02, 9)
    one = velk.distance_transform(mask, SIZE, threads=1)
    closed = velk.closing(mask, 2.0, SIZE, threads=1)
    for threads in (3, 8):
        np.testing.assert_array_equal(velk.distance_transform(mask, SIZE, threads=threads), one)
        np.testing.assert_array_equal(velk.closing(mask, 2.0, SIZE, threads=threads), closed)


def test_bad_arguments_raise():
    mask = np.zeros((3, 3, 3), bool)
    with pytest.raises(TypeError):
        velk.distance_transform(mask.astype(float))
    with pytest.raises(TypeError):
        velk.distance_transform(mask, dtype=np.int32)
    with pytest.raises(ValueError):
        velk.distance_transform(mask[0])
    with pytest.raises(ValueError):
        velk.distance_transform(mask, voxel_size=(1, 0, 1))
    with pytest.raises(TypeError):
        velk.dilate(mask)
    with pytest.raises(TypeError):
        velk.dilate(mask, 1.0, steps=1)
    with pytest.raises(ValueError):
        velk.erode(mask, -1.0)
    with pytest.raises(ValueError):
        velk.opening(mask, steps=1, connectivity=8)


@pytest.mark.parametrize("call", [
    lambda m, **k: velk.distance_transform(m, **k),
    lambda m, **k: velk.dilate(m, 2.0, **k),
    lambda m, **k: velk.closing(m, 2.0, **k),
    lambda m, **k: velk.expand_labels(m.astype(np.uint8), 2.0, **k),
    lambda m, **k: velk.erode_labels(m.astype(np.uint8), 1.0, **k),
])
def test_spacing_is_the_voxel_size_in_array_order(call):
    mask = random_mask((6, 7, 8), 0.4, 3)
    np.testing.assert_array_equal(call(mask, spacing=SAMPLING), call(mask, voxel_size=SIZE))
    with pytest.raises(TypeError):
        call(mask, voxel_size=SIZE, spacing=SAMPLING)


def test_docstring_examples_run():
    functions = (velk.distance_transform, velk.fill_holes, velk.expand_labels, velk.erode_labels)
    for function in functions:
        runner = doctest.DocTestRunner()
        for test in doctest.DocTestFinder().find(function, globs={"np": np, "velk": velk}):
            runner.run(test)
        assert runner.failures == 0, function.__name__
    assert _morphology.dilate.__name__ == "dilate"


def test_dask_forms_equal_the_in_memory_ones():
    vdask = pytest.importorskip("velk.dask")
    da = pytest.importorskip("dask.array")
    mask = random_mask((30, 26, 28), 0.04, 10)
    chunked = da.from_array(mask, chunks=(11, 9, 10))
    for op in ("dilate", "erode", "opening", "closing"):
        want = getattr(velk, op)(~mask if op == "erode" else mask, 2.0, SIZE)
        lazy = getattr(vdask, op)(~chunked if op == "erode" else chunked, 2.0, SIZE)
        np.testing.assert_array_equal(lazy.compute(), want, err_msg=op)
    np.testing.assert_array_equal(
        vdask.closing(chunked, steps=2, connectivity=18).compute(),
        velk.closing(mask, steps=2, connectivity=18),
    )
    holes = random_mask((30, 26, 28), 0.6, 11)
    np.testing.assert_array_equal(
        vdask.fill_holes(da.from_array(holes, chunks=(11, 9, 10))).compute(), velk.fill_holes(holes)
    )
    d = velk.distance_transform(~mask, SIZE, faces_background=True)
    bounded = vdask.distance_transform(~chunked, 3.0, SIZE, faces_background=True).compute()
    near = d <= 3.0
    np.testing.assert_array_equal(bounded[near], d[near])
    assert np.isinf(bounded[~near]).all()
    thin = ~mask[:2]  # z shorter than the overlap: one chunk along z
    d = velk.distance_transform(thin, SIZE, faces_background=True)
    bounded = vdask.distance_transform(da.from_array(thin, chunks=(1, 9, 10)), 3.0, SIZE,
                                       faces_background=True).compute()
    np.testing.assert_array_equal(bounded[d <= 3.0], d[d <= 3.0])
    labels = np.where(mask, np.arange(mask.size).reshape(mask.shape) % 5 + 1, 0).astype(np.uint8)
    grown = vdask.expand_labels(da.from_array(labels, chunks=(11, 9, 10)), 2.5, SIZE).compute()
    np.testing.assert_array_equal(grown > 0, velk.expand_labels(labels, 2.5, SIZE) > 0)
    with pytest.raises(TypeError):
        vdask.dilate(chunked)


def test_morphology_file_equals_the_in_memory_operation(tmp_path):
    mask = random_mask((70, 15, 16), 0.05, 12)
    velk.write(tmp_path / "in.nii", mask.astype(np.uint8) * 7, SIZE)
    for op in ("dilate", "erode", "opening", "closing"):
        velk.morphology_file(tmp_path / "in.nii", tmp_path / "out.nrrd", op, 2.0)
        out = velk.read(tmp_path / "out.nrrd")
        want = getattr(velk, op)(mask, 2.0, SIZE)
        np.testing.assert_array_equal(out.voxels.astype(bool), want, err_msg=op)
        assert out.voxel_size == pytest.approx(SIZE)
    with pytest.raises(ValueError):
        velk.morphology_file(tmp_path / "in.nii", tmp_path / "out.nrrd", "grow", 1.0)
    with pytest.raises(FileNotFoundError):
        velk.morphology_file(tmp_path / "none.nii", tmp_path / "out.nrrd", "dilate", 1.0)


def test_fill_holes_file_equals_fill_holes(tmp_path):
    mask = random_mask((21, 15, 16), 0.6, 13)
    mask[2:8, 2:8, 2:8] = True
    mask[3:7, 3:7, 3:7] = False  # a closed cavity
    mask[10:16, 0:6, 4:10] = True
    mask[11:15, 0:5, 5:9] = False  # a box opened to the face y = 0: no hole
    velk.write(tmp_path / "in.nii", mask.astype(np.int16) * 3, SIZE)
    velk.fill_holes_file(tmp_path / "in.nii", tmp_path / "out.nrrd")
    out = velk.read(tmp_path / "out.nrrd")
    assert out.voxels.dtype == np.uint8
    np.testing.assert_array_equal(out.voxels, ndi.binary_fill_holes(mask))
    np.testing.assert_array_equal(out.voxels.astype(bool), velk.fill_holes(mask))
    assert out.voxel_size == pytest.approx(SIZE)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.nii", "out.nrrd"]
    with pytest.raises(FileNotFoundError):
        velk.fill_holes_file(tmp_path / "none.nii", tmp_path / "out.nrrd")
    assert velk.read(tmp_path / "out.nrrd").voxels.shape == mask.shape


def test_file_docstring_examples_run(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for function in (velk.fill_holes_file, velk.morphology_file):
        runner = doctest.DocTestRunner()
        for test in doctest.DocTestFinder().find(function, globs={"np": np, "velk": velk}):
            runner.run(test)
        assert runner.failures == 0 and runner.tries > 0, function.__name__

"""DICOM series: bit-exact against pydicom's pixel_array * slope + intercept on the test
files Debian ships with pydicom, and synthetic series written here with pydicom for
every way a series goes wrong (gap, duplicate, scout, two series, tilt, spacing)."""

import os
import shutil
import subprocess

import numpy as np
import pytest

import velk

pydicom = pytest.importorskip("pydicom")
from pydicom.dataset import Dataset, FileMetaDataset  # noqa: E402
from pydicom.sequence import Sequence  # noqa: E402
from pydicom.uid import (  # noqa: E402
    ExplicitVRLittleEndian,
    RLELossless,
    generate_uid,
)

pytestmark = pytest.mark.skipif(not velk._velk.dicom_supported(), reason="built without DICOM")

FILES = os.path.join(os.path.dirname(pydicom.__file__), "data", "test_files")
CT5N = os.path.join(FILES, "dicomdirtests", "98892001", "CT5N")
LPS_TO_RAS = np.diag([-1.0, -1.0, 1.0])


def reference(files):
    """pydicom's values of `files` in the given order, (z, y, x) float64."""
    out = []
    for f in files:
        ds = pydicom.dcmread(f)
        a = ds.pixel_array.astype(np.float64)
        out.append((a if a.ndim == 3 else a[None]) * float(ds.get("RescaleSlope", 1)) +
                   float(ds.get("RescaleIntercept", 0)))
    return np.concatenate(out)


def isolated(tmp_path, name):
    """A copy of test file `name` alone in a folder (the test folder's files share UIDs)."""
    shutil.copy(os.path.join(FILES, name), tmp_path / name)
    return str(tmp_path / name)


@pytest.mark.parametrize("name", ["CT_small.dcm", "MR_small.dcm", "MR_small_implicit.dcm",
                                  "MR_small_bigendian.dcm", "MR_small_expb.dcm",
                                  "MR_small_RLE.dcm", "MR_small_padded.dcm", "rtdose.dcm",
                                  "rtdose_1frame.dcm", "rtdose_rle.dcm", "rtdose_expb.dcm",
                                  "rtdose_rle_1frame.dcm", "image_dfl.dcm"])
def test_real_files_bit_exact(tmp_path, name):
    path = isolated(tmp_path, name)
    volume = velk.read(path)
    assert np.array_equal(volume.voxels.astype(np.float64), reference([path]))


def test_transfer_syntaxes_give_one_volume():
    # pydicom here has no JPEG-LS decoder: JPEG-LS must equal the uncompressed file.
    plain = velk.read([os.path.join(FILES, "MR_small.dcm")]).voxels
    assert plain.dtype == np.int16
    for name in ["MR_small_RLE.dcm", "MR_small_jpeg_ls_lossless.dcm", "MR_small_bigendian.dcm",
                 "MR_small_jp2klossless.dcm"]:
        assert np.array_equal(velk.read([os.path.join(FILES, name)]).voxels, plain), name


@pytest.mark.parametrize("name", ["JPEG2000.dcm", "693_J2KI.dcm", "J2K_pixelrep_mismatch.dcm"])
def test_jpeg2000_bit_exact(name):
    path = os.path.join(FILES, name)
    try:
        expected = reference([path])
    except Exception as error:  # pydicom without a JPEG 2000 decoder
        pytest.skip(f"pydicom cannot decode {name}: {error}")
    assert np.array_equal(velk.read([path]).voxels.astype(np.float64), expected)


def test_shuffled_folder_sorted_by_position():
    volume = velk.read(CT5N)
    [series] = velk.dicom_series(CT5N)
    z = [float(pydicom.dcmread(f).ImagePositionPatient[2]) for f in series.files]
    assert z == sorted(z) and sorted(os.listdir(CT5N)) != [os.path.basename(f) for f in
                                                           series.files]
    assert np.array_equal(volume.voxels, reference(series.files))
    assert volume.voxel_size[2] == pytest.approx(2.5)
    assert series.shape == (5, 16, 16) and series.modality == "CT" and series.problem == ""
    slices = velk.SliceReader(CT5N)
    assert np.array_equal(np.stack([slices.read(z) for z in range(5)]), volume.voxels)


# ---- synthetic series ---------------------------------------------------------------

SIZE = 24


def phantom(k, n):
    """Slice k of an n-slice int16 phantom: a ball of 1000 in -1000."""
    y, x = np.mgrid[:SIZE, :SIZE]
    r = (x - SIZE / 2) ** 2 + (y - SIZE / 2) ** 2 + (k - n / 2) ** 2 * 4
    return np.where(r < (SIZE / 3) ** 2, 1000, 0).astype(np.uint16) + (k * 7 + x) % 13


def dataset(sop_class, uid):
    """A CT data set of `sop_class` in series `uid`, explicit VR little endian."""
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = sop_class
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = Dataset()
    ds.file_meta = meta
    ds.is_little_endian, ds.is_implicit_VR = True, False
    ds.SOPClassUID, ds.SOPInstanceUID = sop_class, meta.MediaStorageSOPInstanceUID
    ds.Modality, ds.SeriesInstanceUID = "CT", uid
    return ds


def write_slice(path, pixels, position, uid, orientation=(1, 0, 0, 0, 1, 0), slope=1,
                intercept=-1024, instance=1, photometric="MONOCHROME2", syntax=None):
    ds = dataset("1.2.840.10008.5.1.4.1.1.2", uid)
    ds.SeriesDescription = "phantom"
    ds.InstanceNumber = instance
    ds.ImagePositionPatient = [float(v) for v in position]
    ds.ImageOrientationPatient = [float(v) for v in orientation]
    ds.PixelSpacing = [0.8, 0.7]  # rows (y), columns (x)
    ds.RescaleSlope, ds.RescaleIntercept = slope, intercept
    ds.Rows, ds.Columns = pixels.shape
    ds.SamplesPerPixel, ds.PhotometricInterpretation = 1, photometric
    ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 12, 11, 0
    ds.PixelData = pixels.astype(np.uint16).tobytes()
    if syntax is not None:
        ds.compress(syntax, pixels.astype(np.uint16))
    ds.save_as(path, write_like_original=False)


def series(folder, n=8, step=2.5, skip=(), repeat=(), uid=None, shift=(0, 0), steps=None,
           **fields):
    """An n-slice axial series in `folder`, file names in no order of position and
    InstanceNumber reversed; `skip` leaves slices out, `repeat` writes them twice,
    `shift` moves slice k by k·shift in x, y (a tilt), `steps` gives each step."""
    os.makedirs(folder, exist_ok=True)
    uid = uid or generate_uid()
    z = np.concatenate([[0], np.cumsum(steps)]) if steps is not None else np.arange(n) * step
    order = np.random.default_rng(n).permutation(len(z))
    files = []
    for k in order:
        if k in skip:
            continue
        for copy in range(2 if k in repeat else 1):
            path = os.path.join(folder, f"{uid[-6:]}-{k * 37 % 101:03d}-{copy}")
            extra = {key: (v(k) if callable(v) else v) for key, v in fields.items()}
            write_slice(path, phantom(k, len(z)), (-10 + k * shift[0], 20 + k * shift[1], z[k]),
                        uid, instance=len(z) - k, **extra)
            files.append(path)
    return uid


def kind_of(path, **options):
    with pytest.raises(velk.FileError) as error:
        velk.read(path, **options)
    return error.value.kind, str(error.value)


def test_synthetic_series_values_and_geometry(tmp_path):
    series(str(tmp_path))
    volume = velk.read(str(tmp_path))
    expected = np.stack([phantom(k, 8) for k in range(8)]).astype(np.int16) - 1024
    assert volume.voxels.dtype == np.int16 and np.array_equal(volume.voxels, expected)
    assert volume.voxel_size == pytest.approx((0.7, 0.8, 2.5))
    assert volume.origin == pytest.approx((-10, 20, 0))
    assert np.allclose(volume.direction, np.eye(3))
    # The geometry nibabel gives after conversion.
    nib = pytest.importorskip("nibabel")
    velk.write(str(tmp_path / "out.nii"), volume.voxels, volume.voxel_size, volume.origin,
               volume.direction)
    image = nib.load(str(tmp_path / "out.nii"))
    affine = np.eye(4)
    affine[:3, :3] = LPS_TO_RAS @ np.diag([0.7, 0.8, 2.5])
    affine[:3, 3] = LPS_TO_RAS @ [-10, 20, 0]
    assert np.allclose(image.affine, affine, atol=1e-5)
    assert np.array_equal(np.asarray(image.dataobj).T, volume.voxels)


def test_every_refusal_has_its_kind(tmp_path):
    cases = {
        "gap": (dict(skip=(4,)), "SliceGap"),
        "duplicate": (dict(repeat=(3,)), "DuplicateSlice"),
        "tilt": (dict(shift=(0, 0.67)), "GantryTilt"),
        "spacing": (dict(steps=[2.5, 2.5, 2.5, 3.0, 2.5, 2.5, 2.5]), "IrregularSpacing"),
    }
    for name, (arguments, kind) in cases.items():
        series(str(tmp_path / name), **arguments)
        got, message = kind_of(str(tmp_path / name))
        assert got == kind, (name, message)
        assert str(tmp_path / name) in message  # names the files
    # Read anyway (not duplicates), with the geometry stated in a warning.
    with pytest.warns(UserWarning, match="gap"):
        gapped = velk.read(str(tmp_path / "gap"), read_irregular=True)
    assert gapped.voxels.shape[0] == 7 and gapped.voxel_size[2] == pytest.approx(17.5 / 6)
    with pytest.warns(UserWarning, match="tilt"):
        tilted = velk.read(str(tmp_path / "tilt"), read_irregular=True)
    # The third axis runs through the slices' positions: a shear, the voxels exact.
    axis = np.array([0, 0.67, 2.5]) / np.hypot(0.67, 2.5)
    assert np.allclose(np.asarray(tilted.direction)[:, 2], axis)
    assert tilted.voxel_size[2] == pytest.approx(np.hypot(0.67, 2.5), rel=1e-5)
    assert kind_of(str(tmp_path / "duplicate"), read_irregular=True)[0] == "DuplicateSlice"


def test_scout_and_two_series_are_listed_and_chosen(tmp_path):
    folder = str(tmp_path)
    uid = series(folder)
    write_slice(os.path.join(folder, "scout"), phantom(0, 8), (0, -50, 40), uid,
                orientation=(1, 0, 0, 0, 0, -1))
    kind, message = kind_of(folder)
    assert kind == "MixedSlices" and uid + "#2" in message
    rows = velk.dicom_series(folder)
    assert [(r.key, r.slices) for r in rows] == [(uid, 8), (uid + "#2", 1)]
    assert velk.read(folder, series=uid).voxels.shape == (8, SIZE, SIZE)
    assert velk.read(folder, series=uid + "#2").voxels.shape == (1, SIZE, SIZE)
    other = series(folder, n=5, step=3.0)
    assert kind_of(folder)[0] == "SeveralSeries"
    assert velk.read(folder, series=other).voxel_size[2] == pytest.approx(3.0)
    assert kind_of(folder, series="1.2.3")[0] == "BadHeader"
    # Slice by slice, a series chosen as velk.read chooses it.
    with velk.SliceReader(folder, series=uid + "#2") as scout:
        assert scout.shape == (1, SIZE, SIZE)
        assert [row[1] for row in scout.direction] == [0, 0, -1]  # its column direction
    with pytest.raises(velk.FileError) as error:
        velk.SliceReader(folder)
    assert error.value.kind == "SeveralSeries"


def test_per_slice_rescale_and_monochrome1(tmp_path):
    series(str(tmp_path / "slope"), slope=lambda k: 1 + k * 0.5, intercept=-1000)
    volume = velk.read(str(tmp_path / "slope"))
    expected = np.stack([phantom(k, 8) * (1 + k * 0.5) - 1000 for k in range(8)])
    assert volume.voxels.dtype == np.float32 and np.array_equal(volume.voxels, expected)
    # Integral per-slice intercepts stay int16.
    series(str(tmp_path / "intercept"), intercept=lambda k: -k)
    volume = velk.read(str(tmp_path / "intercept"))
    assert volume.voxels.dtype == np.int16
    assert np.array_equal(volume.voxels, np.stack([phantom(k, 8) - k for k in range(8)]))
    series(str(tmp_path / "m1"), photometric="MONOCHROME1", intercept=0)
    plain = velk.read(str(tmp_path / "m1")).voxels
    inverted = velk.read(str(tmp_path / "m1"), invert_monochrome1=True).voxels
    assert plain.dtype == np.uint16 and np.array_equal(inverted, 4095 - plain)


def test_rle_series_equals_uncompressed_on_threads(tmp_path):
    # Enough slices for every thread; one thread gives the same voxels.
    n = 40
    series(str(tmp_path / "plain"), n=n)
    series(str(tmp_path / "rle"), n=n, syntax=RLELossless)
    plain = velk.read(str(tmp_path / "plain")).voxels
    rle = velk._velk.read_dicom(str(tmp_path / "rle"), threads=8)[0]
    one = velk._velk.read_dicom(str(tmp_path / "rle"), threads=1)[0]
    assert np.array_equal(rle, plain) and np.array_equal(one, plain)
    # Slice by slice: in order, then back and at random.
    with velk.SliceReader(str(tmp_path / "rle")) as reader:
        assert reader.dtype == np.int16
        assert np.array_equal(np.stack([s for _, s in reader]), plain)
        for z in [39, 38, 5, 6, 7, 0]:
            assert np.array_equal(reader[z], plain[z])


def enhanced(path, positions, uid):
    """An enhanced multi-frame file with per-frame positions in the order given."""
    ds = dataset("1.2.840.10008.5.1.4.1.1.2.1", uid)
    ds.NumberOfFrames = len(positions)
    shared = Dataset()
    orientation, measures, rescale = Dataset(), Dataset(), Dataset()
    orientation.ImageOrientationPatient = [1.0, 0, 0, 0, 1.0, 0]
    measures.PixelSpacing = [0.5, 0.5]
    rescale.RescaleSlope, rescale.RescaleIntercept = 1, -1024
    shared.PlaneOrientationSequence = Sequence([orientation])
    shared.PixelMeasuresSequence = Sequence([measures])
    shared.PixelValueTransformationSequence = Sequence([rescale])
    ds.SharedFunctionalGroupsSequence = Sequence([shared])
    frames = []
    for z in positions:
        item, plane = Dataset(), Dataset()
        plane.ImagePositionPatient = [0.0, 0.0, float(z)]
        item.PlanePositionSequence = Sequence([plane])
        frames.append(item)
    ds.PerFrameFunctionalGroupsSequence = Sequence(frames)
    ds.Rows = ds.Columns = SIZE
    ds.SamplesPerPixel, ds.PhotometricInterpretation = 1, "MONOCHROME2"
    ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 16, 15, 0
    ds.PixelData = np.stack([phantom(int(z), 6) for z in positions]).astype(np.uint16).tobytes()
    ds.save_as(path, write_like_original=False)


def test_enhanced_multi_frame_sorted_by_frame_positions(tmp_path):
    enhanced(str(tmp_path / "n.dcm"), [3, 0, 5, 1, 4, 2], generate_uid())
    volume = velk.read(str(tmp_path / "n.dcm"))
    expected = np.stack([phantom(z, 6).astype(np.float64) - 1024 for z in range(6)])
    assert np.array_equal(volume.voxels, expected) and volume.voxel_size == (0.5, 0.5, 1.0)
    enhanced(str(tmp_path / "one.dcm"), [7], generate_uid())
    assert velk.read([str(tmp_path / "one.dcm")]).voxels.shape == (1, SIZE, SIZE)


def test_convert_takes_a_series(tmp_path):
    series(str(tmp_path / "s"))
    volume = velk.read(str(tmp_path / "s"))
    convert = os.environ.get("VELK_CONVERT") or shutil.which("velk-convert")
    if convert is None:
        here = os.path.dirname(velk.__file__)
        candidate = os.path.join(here, "..", "..", "examples", "velk-convert")
        convert = candidate if os.path.exists(candidate) else None
    if convert is None:
        pytest.skip("velk-convert not built")
    subprocess.run([convert, str(tmp_path / "s"), str(tmp_path / "s.nrrd")], check=True)
    converted = velk.read(str(tmp_path / "s.nrrd"))
    assert np.array_equal(converted.voxels, volume.voxels)
    assert np.allclose(converted.origin, volume.origin)


def test_missing_and_not_dicom(tmp_path):
    with pytest.raises(FileNotFoundError):
        velk.read(str(tmp_path / "nothing here"), series="x")
    (tmp_path / "notes.txt").write_text("not an image")
    with pytest.raises(FileNotFoundError):
        velk.read(str(tmp_path))
    assert velk.dicom_series(str(tmp_path)) == []


@pytest.mark.parametrize("spacing", [["0", "0.3125"], ["1e-50", "0.5"]])
def test_pixel_spacing_that_is_no_voxel_size_counts_as_none(tmp_path, spacing):
    path = isolated(tmp_path, "MR_small.dcm")
    ds = pydicom.dcmread(path)
    ds.PixelSpacing = spacing
    ds.save_as(path)
    volume = velk.read(path)
    assert tuple(volume.voxel_size[:2]) == (1.0, 1.0)
    assert np.array_equal(volume.voxels.astype(np.float64), reference([path]))


def test_rle_segments_beyond_their_frame_are_refused(tmp_path):
    from pydicom.encaps import encapsulate, generate_pixel_data_frame
    path = isolated(tmp_path, "MR_small_RLE.dcm")
    ds = pydicom.dcmread(path)
    frame = bytearray(next(generate_pixel_data_frame(ds.PixelData)))
    frame[8:12] = (0x31300000).to_bytes(4, "little")  # the second segment's offset
    ds.PixelData = encapsulate([bytes(frame)])
    ds.save_as(path)
    kind, message = kind_of(path)
    assert kind == "ReadError", message


@pytest.mark.filterwarnings("ignore::UserWarning")  # pydicom on writing "nan" and "inf"
@pytest.mark.parametrize("positions, why", [
    (["0", "1", "nan", "3"], "without ImagePositionPatient"),
    (["0", "1", "inf", "3"], "without ImagePositionPatient"),
    (["0", "1e300"], "too far apart"),
])
def test_positions_that_are_no_place_are_refused(tmp_path, positions, why):
    # A NaN position sorted among the others as if in place; 1e300 mm gave an infinite step.
    for i, z in enumerate(positions):
        ds = pydicom.dcmread(os.path.join(FILES, "MR_small.dcm"))
        ds.ImagePositionPatient = ["0", "0", z]
        ds.SOPInstanceUID = f"{ds.SOPInstanceUID}.{i}"
        ds.save_as(str(tmp_path / f"s{i}.dcm"))
    kind, message = kind_of(str(tmp_path))
    assert kind == "BadHeader" and why in message, message


def test_deflated_elements_claiming_more_than_the_data_set_are_refused(tmp_path):
    # A deflated data set is read from an inflated copy, as a file: an element claiming
    # 3.5 GB in a file of a few KiB is refused, its claim never allocated.
    import struct
    import zlib
    with open(os.path.join(FILES, "image_dfl.dcm"), "rb") as f:
        original = f.read()
    ds = pydicom.dcmread(os.path.join(FILES, "image_dfl.dcm"))
    meta_end = 132 + 12 + ds.file_meta.FileMetaInformationGroupLength
    claim = struct.pack("<HH2sHI", 0x0009, 0x0010, b"OB", 0, 3_500_000_000) + bytes(16)
    packer = zlib.compressobj(1, zlib.DEFLATED, -15)
    (tmp_path / "claim.dcm").write_bytes(original[:meta_end] + packer.compress(claim) +
                                         packer.flush())
    with pytest.raises(FileNotFoundError):  # no DICOM image there
        velk.read(str(tmp_path / "claim.dcm"))

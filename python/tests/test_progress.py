"""Progress of the long file calls: a function told the slices done, a bar on standard
error, and a stop (the function raising, or Ctrl-C) that leaves the output as it was."""

import signal
import sys

import numpy as np
import pytest

import velk

CALLS = {
    "label_file": lambda paths, progress: velk.label_file(
        paths["volume"], paths["labels_out"], progress=progress),
    "file_statistics": lambda paths, progress: velk.file_statistics(
        paths["labels"], progress=progress),
    "isosurface_file": lambda paths, progress: velk.isosurface_file(
        paths["volume"], 0.5, paths["mesh_out"], progress=progress),
    # Blocks of 512 MiB: the volume's 64 slices of 64 KiB go in one block here.
    "write": lambda paths, progress: velk.write(
        paths["labels_out"], velk.read(paths["volume"]), progress=progress),
}


@pytest.fixture
def paths(tmp_path):
    volume = (np.random.default_rng(3).random((64, 64, 64)) < 0.5).astype(np.uint8)
    found = {"volume": tmp_path / "v.nii", "labels": tmp_path / "l.nii",
             "labels_out": tmp_path / "out.nii", "mesh_out": tmp_path / "out.ply"}
    velk.write(found["volume"], volume)
    velk.write(found["labels"], velk.label(volume, 6)[0])
    for name in ("labels_out", "mesh_out"):
        found[name].write_bytes(b"old")
    return found


def unchanged(paths):
    return (paths["labels_out"].read_bytes() == b"old" and paths["mesh_out"].read_bytes() == b"old"
            and len(list(paths["volume"].parent.iterdir())) == 4)


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_told_the_slices_done_and_stopped_by_what_it_raises(call, paths):
    calls = []
    call(paths, lambda done, total: calls.append((done, total)))
    assert calls[-1][0] == calls[-1][1] >= 64
    assert all(a[0] <= b[0] and a[1] == b[1] for a, b in zip(calls, calls[1:]))
    for name in ("labels_out", "mesh_out"):
        paths[name].write_bytes(b"old")

    def stop(done, total):
        raise RuntimeError("enough")

    with pytest.raises(RuntimeError, match="enough"):
        call(paths, stop)
    assert unchanged(paths)
    with pytest.raises(TypeError, match="progress"):
        call(paths, "yes")


SLOW = {name: CALLS[name] for name in ("label_file", "file_statistics", "isosurface_file")}


# velk.write asks the same watch between blocks; its one block here ends too soon for
# the alarm to be sure to come during it.
@pytest.mark.parametrize("call", SLOW.values(), ids=SLOW.keys())
def test_a_signal_stops_the_call_between_slices(call, paths):
    # An alarm 0.1 ms into a call of many slices: its handler's exception comes from the
    # call, as Ctrl-C's KeyboardInterrupt does, with no function given.
    def interrupt(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        with pytest.raises(KeyboardInterrupt):
            signal.setitimer(signal.ITIMER_REAL, 1e-4)
            call(paths, False)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert unchanged(paths)


@pytest.mark.parametrize("tqdm", [True, False])
def test_bar_on_standard_error(tqdm, paths, capfd, monkeypatch):
    if tqdm:
        pytest.importorskip("tqdm")
    else:
        monkeypatch.setitem(sys.modules, "tqdm", None)  # as where it is not installed
    velk.isosurface_file(paths["volume"], 0.5, paths["mesh_out"], progress=True)
    out, err = capfd.readouterr()
    assert out == ""
    assert "isosurface_file" in err and "64/64" in err and err.endswith("\n")

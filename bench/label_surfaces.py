#!/usr/bin/python3
"""Times velk.label_surfaces on every label of a 512^3 label volume against VTK's
vtkDiscreteFlyingEdges3D, which makes one label's surface a pass.

    PYTHONPATH=build/bench/python bench/label_surfaces.py [REPEATS]

Run from the bench build (cmake --workflow --preset bench); bench/setup installs VTK.
The volume: uniform noise on a 156^3 grid, trilinearly interpolated to 512^3,
thresholded at its 80th percentile and labelled with velk.label (6-connected): about
60,000 components of irregular shape, some against the volume's faces. Every figure is
a median of REPEATS runs (default 5) in this one process:

  velk         all labels in one pass, on one thread and on every processor
  VTK          one label (a few labels of middling size, each its own pass) on one thread
               and on every processor (VTK's SMP threads), and that per-label time
               times the number of labels: what all labels would take one pass a label
"""
import os
import sys
import time

import numpy as np
from scipy import ndimage

import velk
from timing import median_time


def label_volume(dim=512, coarse=156, fraction=0.2):
    rng = np.random.default_rng(1)
    smooth = ndimage.zoom(rng.random((coarse,) * 3, dtype=np.float32), dim / coarse, order=1)
    smooth = smooth[:dim, :dim, :dim]
    labels, n = velk.label(smooth > np.quantile(smooth[::4, ::4, ::4], 1 - fraction), 6)
    return labels.view(np.uint32), n


def vtk_surface(labels):
    """A function making one label's surface with vtkDiscreteFlyingEdges3D."""
    from vtkmodules.util.numpy_support import numpy_to_vtk
    from vtkmodules.vtkCommonDataModel import vtkImageData
    from vtkmodules.vtkFiltersGeneral import vtkDiscreteFlyingEdges3D

    image = vtkImageData()
    image.SetDimensions(labels.shape[2], labels.shape[1], labels.shape[0])
    scalars = numpy_to_vtk(labels.ravel(), deep=False)
    image.GetPointData().SetScalars(scalars)

    def surface(label):
        edges = vtkDiscreteFlyingEdges3D()
        edges.SetInputData(image)
        edges.SetValue(0, float(label))
        edges.ComputeNormalsOff()
        edges.ComputeGradientsOff()
        edges.ComputeScalarsOff()
        edges.Update()
        return edges.GetOutput().GetNumberOfCells()

    surface.keep = (image, scalars, labels)
    return surface


def set_vtk_threads(threads):
    from vtkmodules.vtkCommonCore import vtkSMPTools

    vtkSMPTools.Initialize(threads)
    return vtkSMPTools.GetEstimatedNumberOfThreads(), vtkSMPTools.GetBackend()


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    processors = len(os.sched_getaffinity(0))
    load = os.getloadavg()[0]
    start = time.perf_counter()
    labels, n = label_volume()
    print(f"volume 512^3, {n} labels, {np.count_nonzero(labels) / labels.size:.2f} foreground, "
          f"made in {time.perf_counter() - start:.1f} s; {processors} processors, load {load:.1f}")

    results = {}
    for threads in (1, processors):
        seconds = median_time(lambda: velk.label_surfaces(labels, threads=threads), repeats)
        results[threads] = seconds
        print(f"velk.label_surfaces, all labels, {threads:2d} threads  {seconds:8.3f} s  "
              f"(target at every processor: 1 s)")
    vertices, triangles, face_labels = velk.label_surfaces(labels)
    print(f"  {len(vertices)} vertices, {len(triangles)} triangles, "
          f"{(vertices.nbytes + triangles.nbytes + face_labels.nbytes) / 2**20:.0f} MiB")

    try:
        surface = vtk_surface(labels)
    except ImportError as error:
        print(f"VTK not available ({error}): bench/setup installs it")
        return
    # Labels of middling size: the surface counts of the labels around the median voxel count.
    counts = np.bincount(labels.ravel(), minlength=n + 1)[1:]
    order = np.argsort(counts)
    picked = [int(order[len(order) // 2 + k]) + 1 for k in range(-2, 3)]
    print(f"VTK labels {picked}, voxels {[int(counts[p - 1]) for p in picked]}")
    for threads in (1, processors):
        used, backend = set_vtk_threads(threads)
        per_label = np.median([median_time(lambda: surface(p), repeats) for p in picked])
        all_labels = per_label * n
        velk_time = results[threads]
        print(f"vtkDiscreteFlyingEdges3D, one label, {threads:2d} threads ({backend} {used})  "
              f"{per_label * 1000:8.1f} ms a label; x {n} labels = {all_labels:8.0f} s "
              f"= {all_labels / velk_time:8.0f} x velk's one pass; one label alone "
              f"{per_label / velk_time:.2f} x velk's all labels")


if __name__ == "__main__":
    main()

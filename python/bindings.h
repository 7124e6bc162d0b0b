// The parts of the Python module velk._velk, each adding its functions to the module.
#ifndef VELK_PYTHON_BINDINGS_H
#define VELK_PYTHON_BINDINGS_H

#include <pybind11/pybind11.h>

#include <velk/statistics.h>

namespace velk_python {

// Exceptions: velk.FileError and the translation of the library's exceptions.
void bindErrors(pybind11::module_& m);
// Volume files: whole volumes, slice readers and writers, text array sizes.
void bindFiles(pybind11::module_& m);
// Labelling of arrays: masks and segmentations, filtered, with statistics.
void bindLabel(pybind11::module_& m);
// Sphere meshes and histograms.
void bindCompute(pybind11::module_& m);
// Labelling of volume files slice by slice.
void bindLabelFile(pybind11::module_& m);
// Component statistics, thresholds and component filters.
void bindStatistics(pybind11::module_& m);
// velk.statistics's table of `statistics`: a dict of 1-D arrays, one row per label 1..n,
// columns as skimage's regionprops_table names them (axes z, y, x).
pybind11::dict statisticsTable(const velk::ComponentStatistics& statistics);
// Isosurfaces and mesh files.
void bindSurfaces(pybind11::module_& m);
// Volume files of every format with their geometry.
void bindVolumes(pybind11::module_& m);
// Label surfaces.
void bindLabelSurfaces(pybind11::module_& m);
// Volume files of every format read slice by slice.
void bindVolumeSlices(pybind11::module_& m);
// Distance transforms, hole filling and morphology of masks and labels.
void bindMorphology(pybind11::module_& m);
// DICOM series.
void bindDicom(pybind11::module_& m);

}  // namespace velk_python

#endif  // VELK_PYTHON_BINDINGS_H

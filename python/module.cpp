// The extension velk._velk, re-exported by the package velk.
#include <pybind11/pybind11.h>

#include "bindings.h"

namespace py = pybind11;

PYBIND11_MODULE(_velk, m) {
  // A compiled function's docstring is its Python signature (pybind11's C++-typed one is
  // left out) and one line naming the Python function that documents the call:
  // "Compiled part of velk.label; see its docstring."
  py::options options;
  options.disable_function_signatures();
  m.doc() = "velk's volumes, labels and meshes as numpy arrays (the compiled part of velk).";
  m.attr("__version__") = VELK_VERSION;
  velk_python::bindErrors(m);
  velk_python::bindFiles(m);
  velk_python::bindLabel(m);
  velk_python::bindCompute(m);
  velk_python::bindLabelFile(m);
  velk_python::bindStatistics(m);
  velk_python::bindSurfaces(m);
  velk_python::bindVolumes(m);
  velk_python::bindLabelSurfaces(m);
  velk_python::bindVolumeSlices(m);
  velk_python::bindMorphology(m);
  velk_python::bindDicom(m);
}

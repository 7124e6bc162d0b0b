// The extension velk._velk, re-exported by the package velk.
#include <pybind11/pybind11.h>

#include "bindings.h"

PYBIND11_MODULE(_velk, m) {
  m.doc() = "velk's volumes, labels and meshes as numpy arrays (the compiled part of velk).";
  velk_python::bindErrors(m);
  velk_python::bindFiles(m);
  velk_python::bindCompute(m);
}

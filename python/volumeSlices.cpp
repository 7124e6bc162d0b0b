// Volume files of every format read slice by slice for Python: velk::openVolume's
// readers (format by extension) behind the interface of the CT and RAW slice readers,
// with the geometry velk.read gives.
#include <memory>
#include <string>

#include <velk/volumeReader.h>

#include "arrays.h"
#include "bindings.h"
#include "sliceReaders.h"

namespace velk_python {

namespace {

using VolumeReader = SliceReader<velk::SliceReader>;

std::unique_ptr<VolumeReader> openVolumeReader(const py::object& pathObject, int volume) {
  const std::string path = pathOf(pathObject);
  return std::make_unique<VolumeReader>([&] { return openByName(path, volume); }, py::none());
}

}  // namespace

void bindVolumeSlices(py::module_& m) {
  py::class_<VolumeReader> reader(m, "SliceReader", R"doc(SliceReader(path, volume=-1)

Compiled part of velk.SliceReader; see its docstring.)doc");
  reader.def(py::init(&openVolumeReader), py::arg("path"), py::arg("volume") = -1)
      .def_property_readonly("volumes", [](const VolumeReader& r) { return r.info().volumes; })
      .def_property_readonly("origin",
                             [](const VolumeReader& r) { return originTuple(r.info().geometry); })
      .def_property_readonly(
          "direction", [](const VolumeReader& r) { return directionTuple(r.info().geometry); });
  bindSliceReader(reader);
}

}  // namespace velk_python

// Volume files of every format read slice by slice for Python: velk::openVolume's
// readers (format by extension) behind the interface of the CT and RAW slice readers,
// with the geometry velk.read gives.
#include <memory>
#include <string>

#include <velk/dicomSeries.h>
#include <velk/volumeReader.h>

#include "arrays.h"
#include "bindings.h"
#include "sliceReaders.h"

namespace velk_python {

namespace {

using VolumeReader = SliceReader<velk::SliceReader>;

// A file by its name (volume: of a 4-D NIfTI series, -1 for a file of one), or with
// `series` (not None) the DICOM series of that key or UID in the folder or file's folder.
std::unique_ptr<VolumeReader> openVolumeReader(const py::object& pathObject, int volume,
                                               const py::object& series, int level) {
  const std::string path = pathOf(pathObject);
  if (series.is_none())
    return std::make_unique<VolumeReader>([&] { return openByName(path, volume, level); },
                                          py::none());
  velk::DicomOptions options;
  options.series = series.cast<std::string>();
  return std::make_unique<VolumeReader>([&] { return velk::openDicomSeries(path, options); },
                                        py::none());
}

}  // namespace

void bindVolumeSlices(py::module_& m) {
  py::class_<VolumeReader> reader(m, "SliceReader",
                                  R"doc(SliceReader(path, volume=-1, series=None, level=0)

Compiled part of velk.SliceReader; see its docstring.)doc");
  reader
      .def(py::init(&openVolumeReader), py::arg("path"), py::arg("volume") = -1,
           py::arg("series") = py::none(), py::arg("level") = 0)
      .def_property_readonly("volumes", [](const VolumeReader& r) { return r.info().volumes; })
      .def_property_readonly("origin",
                             [](const VolumeReader& r) { return originTuple(r.info().geometry); })
      .def_property_readonly(
          "direction", [](const VolumeReader& r) { return directionTuple(r.info().geometry); });
  bindSliceReader(reader);
}

}  // namespace velk_python

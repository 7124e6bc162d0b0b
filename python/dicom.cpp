// DICOM series for Python: the series of a folder or of files, and a series read whole
// with its geometry, through velk::listDicomSeries, velk::openDicomSeries and
// velk::loadVolume.
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <velk/dicomSeries.h>
#include <velk/volumeFile.h>

#include "arrays.h"
#include "bindings.h"

namespace velk_python {

namespace {

// A folder or file (str, bytes, os.PathLike), or a list or tuple of files.
std::vector<std::string> pathsOf(const py::object& where, bool* list) {
  *list = py::isinstance<py::list>(where) || py::isinstance<py::tuple>(where);
  // The flag in *list picks the library overload in the callers: when it is false, the vector
  // holds exactly one path, so their paths.front() is valid. An empty list or tuple gives an empty
  // vector with the flag true, and front() is not reached.
  std::vector<std::string> paths;
  if (!*list) {
    paths.push_back(pathOf(where));
    return paths;
  }
  for (const py::handle item : where)
    paths.push_back(pathOf(py::reinterpret_borrow<py::object>(item)));
  return paths;
}

// Paths become C++ strings before the scan and the dicts are built after it, because both steps
// touch Python objects and need the GIL.
py::list listSeries(const py::object& where) {
  bool list;
  const std::vector<std::string> paths = pathsOf(where, &list);
  std::vector<velk::DicomSeriesInfo> series;
  {
    // The scan works on C++ values alone, so other Python threads may run meanwhile; the block
    // ends before the first py::list is made.
    py::gil_scoped_release release;
    series = list ? velk::listDicomSeries(paths) : velk::listDicomSeries(paths.front());
  }
  py::list rows;
  for (const velk::DicomSeriesInfo& s : series) {
    py::dict row;
    row["key"] = s.key;
    row["uid"] = s.uid;
    row["description"] = s.description;
    row["modality"] = s.modality;
    row["slices"] = s.slices;
    // The shape follows the array's axis order: 40 slices with dimX 512 and dimY 256 give (40,
    // 256, 512).
    row["shape"] = py::make_tuple(s.slices, s.dimY, s.dimX);
    row["voxel_size"] = voxelSizeTuple(s.voxelSize);
    row["origin"] = originTuple(s.geometry);
    row["direction"] = directionTuple(s.geometry);
    row["files"] = s.files;
    row["problem"] = s.problem;
    rows.append(row);
  }
  return rows;
}

// (voxels, voxel_size, origin, direction) of the series.
py::tuple readSeries(const py::object& where, const std::string& series, bool readIrregular,
                     bool invertMonochrome1, int threads) {
  bool list;
  const std::vector<std::string> paths = pathsOf(where, &list);
  velk::DicomOptions options;
  options.series = series;
  options.readIrregular = readIrregular;
  options.invertMonochrome1 = invertMonochrome1;
  options.threads = threads;
  std::unique_ptr<velk::Volume> volume;
  {
    py::gil_scoped_release release;
    // The reader is declared after the GIL release, so it is destroyed first, still without the
    // GIL. The volume outlives the block through the pointer declared outside it.
    const std::unique_ptr<velk::SliceReader> reader =
        list ? velk::openDicomSeries(paths, options)
             : velk::openDicomSeries(paths.front(), options);
    volume = std::make_unique<velk::Volume>(velk::loadVolume(*reader));
  }
  // The image is a variant over voxel types: the lambda is instantiated for each one and returns
  // the same tuple type. The geometry sits beside the variant and is read from the volume itself.
  return std::visit(
      [&](const auto& image) {
        return py::make_tuple(arrayOfImage(image), voxelSizeTuple(image.voxelSize()),
                              originTuple(volume->geometry), directionTuple(volume->geometry));
      },
      volume->image);
}

}  // namespace

void bindDicom(py::module_& m) {
  m.def("dicom_supported", &velk::dicomSupported, R"doc(dicom_supported() -> bool

Compiled part of velk.dicom_series; see its docstring.)doc");
  m.def("dicom_series", &listSeries, py::arg("path"), R"doc(dicom_series(path) -> list of dict

Compiled part of velk.dicom_series; see its docstring.)doc");
  m.def(
      "read_dicom", &readSeries, py::arg("path"), py::arg("series") = "",
      py::arg("read_irregular") = false, py::arg("invert_monochrome1") = false,
      py::arg("threads") = 0,
      R"doc(read_dicom(path, series, read_irregular, invert_monochrome1, threads) -> (voxels, voxel_size, origin, direction)

Compiled part of velk.read; see its docstring.)doc");
}

}  // namespace velk_python

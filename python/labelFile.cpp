// velk.label_file: the labels of a volume file written as a 32-bit CT file, slice by slice.
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <velk/labelFile.h>
#include <velk/volumeReader.h>

#include "arrays.h"
#include "bindings.h"

namespace velk_python {

namespace {

// Asks, between slices, whether Ctrl-C (or another signal whose handler raises) came:
// with the GIL taken back for a moment, at most every 20 ms, on the main thread only
// (where Python runs signal handlers). The handler's exception is kept for the caller
// to raise once labelFile has stopped.
class InterruptCheck {
 public:
  InterruptCheck() : _mainThread(isMainThread()) {}

  velk::LabelFileOptions options() {
    velk::LabelFileOptions options;
    if (_mainThread) options.cancelled = [this] { return interrupted(); };
    return options;
  }

  // Raises what the signal handler raised; call with the GIL held.
  [[noreturn]] void raise() {
    PyErr_Restore(_type.release().ptr(), _value.release().ptr(), _trace.release().ptr());
    throw py::error_already_set();
  }

 private:
  static bool isMainThread() {
    py::module_ threading = py::module_::import("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
  }

  bool interrupted() {
    const auto now = std::chrono::steady_clock::now();
    if (now - _last < std::chrono::milliseconds(20)) return false;
    _last = now;
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() == 0) return false;
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    _type = py::reinterpret_steal<py::object>(type);
    _value = py::reinterpret_steal<py::object>(value);
    _trace = py::reinterpret_steal<py::object>(trace);
    return true;
  }

  bool _mainThread;
  std::chrono::steady_clock::time_point _last{};
  py::object _type, _value, _trace;  // the handler's exception
};

// (n, counts, table), counts and table None when not asked for.
py::tuple labelFile(const py::object& inputObject, const py::object& outputObject, double lower,
                    double upper, const py::object& connectivity, const py::object& dimX,
                    const py::object& dimY, const py::object& dtype, const std::string& byteOrder,
                    const py::object& voxelSize, bool counts, bool multilabel,
                    std::uint64_t minVoxels, std::size_t largest, bool statistics, bool surface,
                    bool moments) {
  const std::string input = pathOf(inputObject, "input");
  const std::string output = pathOf(outputObject, "output");
  const velk::Neighborhood neighborhood = neighborhoodOf(connectivity);
  if (dimX.is_none() != dimY.is_none())
    throw py::value_error("a RAW input needs both dim_x and dim_y");
  std::vector<std::uint64_t> voxelCounts;
  std::vector<std::uint64_t>* wanted = counts ? &voxelCounts : nullptr;
  std::uint64_t n = 0;
  InterruptCheck interrupt;
  velk::LabelFileOptions options = interrupt.options();
  options.segmentation = multilabel;
  options.minVoxels = minVoxels;
  options.largest = largest;
  velk::ComponentStatistics sums;
  if (statistics) {
    options.statistics = &sums;
    options.statisticsOptions = velk::StatisticsOptions{surface, moments};
  }
  try {
    if (dimX.is_none()) {
      py::gil_scoped_release release;
      const std::unique_ptr<velk::SliceReader> reader = openByName(input);
      n = velk::labelFile(*reader, output, lower, upper, neighborhood, wanted, options);
    } else {
      const RawType raw = rawTypeOf(dtype, byteOrder);
      velk::RAWVolume volume;
      volume.path = input;
      volume.dimX = dimX.cast<int>();
      volume.dimY = dimY.cast<int>();
      volume.voxelBytes = raw.bytes == 1 ? 1 : (raw.swap ? -2 : 2);
      volume.isSigned = raw.isSigned;
      volume.voxelSize = voxelSizeOf(voxelSize);
      py::gil_scoped_release release;
      n = velk::labelFile(volume, output, lower, upper, neighborhood, wanted, options);
    }
  } catch (const velk::Cancelled&) {
    interrupt.raise();
  }
  py::object countArray = py::none(), table = py::none();
  if (counts) countArray = arrayOfRows<std::uint64_t>(std::move(voxelCounts), 1).attr("ravel")();
  if (statistics) table = statisticsTable(sums);
  return py::make_tuple(py::int_(n), countArray, table);
}

}  // namespace

void bindLabelFile(py::module_& m) {
  m.def(
      "label_file", &labelFile, py::arg("input"), py::arg("output"), py::arg("lower") = 1.0,
      py::arg("upper") = std::numeric_limits<double>::infinity(), py::arg("connectivity") = 26,
      py::arg("dim_x") = py::none(), py::arg("dim_y") = py::none(), py::arg("dtype") = "uint8",
      py::arg("byteorder") = "=", py::arg("voxel_size") = py::make_tuple(1.f, 1.f, 1.f),
      py::arg("counts") = false, py::arg("multilabel") = false, py::arg("min_voxels") = 0,
      py::arg("largest") = velk::kEveryComponent, py::arg("statistics") = false,
      py::arg("surface") = false, py::arg("moments") = false,
      R"doc(label_file(input, output, lower=1, upper=inf, connectivity=26, dim_x=None, dim_y=None, dtype='uint8', byteorder='=', voxel_size=(1, 1, 1), counts=False, multilabel=False, min_voxels=0, largest=EVERY_COMPONENT, statistics=False, surface=False, moments=False) -> (n, counts, table)

Compiled part of velk.label_file; see its docstring.)doc");
}

}  // namespace velk_python

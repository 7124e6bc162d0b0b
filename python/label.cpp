// velk._velk.label: the one compiled labeller of arrays behind velk.label (masks and
// segmentations, with statistics) and velk.dust / velk.largest_k of a mask, over
// velk::LabelOptions.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <velk/labeling.h>
#include <velk/neighborhoodTools.h>
#include <velk/statistics.h>

#include "arrays.h"
#include "bindings.h"

namespace velk_python {

namespace {

// `mask` as a C-contiguous array of one byte per voxel, non-zero for foreground: bool,
// uint8 and int8 arrays in C order as they are, any other a new bool array (mask != 0).
py::array maskBytes(const py::array& mask) {
  const py::dtype dtype = mask.dtype();
  const bool oneByte =
      dtype.itemsize() == 1 && (dtype.kind() == 'b' || dtype.kind() == 'u' || dtype.kind() == 'i');
  if (oneByte) return contiguous(mask);
  return py::module_::import("numpy").attr("not_equal")(mask, 0);
}

// `segmentation` in C order, checked to hold bools or 8-, 16- or 32-bit integers.
py::array segmentationValues(const py::array& segmentation) {
  const py::dtype dtype = segmentation.dtype();
  const char kind = dtype.kind();
  const auto width = dtype.itemsize();
  if (!(kind == 'b' || kind == 'u' || kind == 'i') || !(width == 1 || width == 2 || width == 4))
    throw py::type_error("segmentation must hold 8-, 16- or 32-bit integers or bools, not " +
                         nameOf(dtype));
  return contiguous(segmentation);
}

// Labels the voxels of `array` read as T: a mask for T = unsigned char unless
// `multilabel`, else a segmentation.
template <class T>
int labelAs(const py::array& array, bool multilabel, const velk::Neighborhood& neighborhood,
            const velk::LabelOptions& options, velk::ImageC<unsigned int>& labels) {
  const velk::ImageC<T> image = borrowedImage<T>(array, multilabel ? "segmentation" : "mask");
  py::gil_scoped_release release;
  if constexpr (std::is_same<T, unsigned char>::value)
    if (!multilabel) return velk::labelComponents(image, neighborhood, labels, options);
  return velk::labelSegmentation(image, neighborhood, labels, options);
}

// (labels, n, table): the int32 labels of `object`'s components kept by min_voxels and
// largest, their count, and velk.statistics's table when `statistics` (else None).
py::tuple label(const py::object& object, const py::object& connectivity, int threads,
                bool multilabel, std::uint64_t minVoxels, std::size_t largest, bool statistics,
                bool surface, bool moments) {
  const velk::Neighborhood neighborhood = neighborhoodOf(connectivity);
  const py::array input = py::array::ensure(object);
  if (!input)
    throw py::type_error(multilabel ? "segmentation must be an array" : "mask must be an array");
  // Signed segmentation values are read as the unsigned ones of their width: only
  // equality and 0 matter. Byte order does not matter either, nor does it change which
  // voxels are 0.
  const py::array array = multilabel ? segmentationValues(input) : maskBytes(input);
  const auto dim = dimensionsOf(array, multilabel ? "segmentation" : "mask");
  velk::LabelOptions options;
  options.minVoxels = minVoxels;
  options.largest = largest;
  options.threads = threads;
  velk::ComponentStatistics sums;
  if (statistics) {
    options.statistics = &sums;
    options.statisticsOptions = velk::StatisticsOptions{surface, moments};
  }
  velk::ImageC<unsigned int> labels;
  int count = 0;
  if (array.size() > 0) {
    const auto width = array.dtype().itemsize();
    count = width == 1   ? labelAs<unsigned char>(array, multilabel, neighborhood, options, labels)
            : width == 2 ? labelAs<unsigned short>(array, true, neighborhood, options, labels)
                         : labelAs<unsigned int>(array, true, neighborhood, options, labels);
  }
  // Labels are at most INT_MAX: read as int32, the dtype scipy.ndimage.label returns.
  py::array out = labels.data() != nullptr ? arrayOfImage(labels, py::dtype::of<std::int32_t>())
                                           : zeros(dim, py::dtype::of<std::int32_t>());
  return py::make_tuple(out, count, statistics ? py::object(statisticsTable(sums)) : py::none());
}

}  // namespace

void bindLabel(py::module_& m) {
  // The `largest` that keeps every component.
  m.attr("EVERY_COMPONENT") = py::int_(velk::kEveryComponent);
  m.def(
      "label", &label, py::arg("array"), py::arg("connectivity"), py::arg("threads"),
      py::arg("multilabel"), py::arg("min_voxels"), py::arg("largest"), py::arg("statistics"),
      py::arg("surface"), py::arg("moments"),
      R"doc(label(array, connectivity, threads, multilabel, min_voxels, largest, statistics, surface, moments) -> (labels, n, table)

Compiled part of velk.label, velk.dust and velk.largest_k; see their docstrings.)doc");
}

}  // namespace velk_python

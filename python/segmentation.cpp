// velk._velk.label_segmentation: connected components of segmentations.
#include <cstdint>
#include <string>

#include <velk/labeling.h>
#include <velk/neighborhoodTools.h>

#include "arrays.h"
#include "bindings.h"

namespace velk_python {

namespace {

// labelSegmentation over the voxels of `array` (C order, shape (z, y, x)) read as T.
template <class T>
int labelAs(const py::array& array, const velk::numeric_array<int, 3>& dim,
            const velk::Neighborhood& neighborhood, int threads,
            velk::ImageC<unsigned int>& labels) {
  velk::ImageC<T> image;
  // Read in place; `array` keeps the voxels alive until the call returns.
  image.init(static_cast<T*>(const_cast<void*>(array.data())), dim, {1.f, 1.f, 1.f},
             velk::Allocation::Borrowed);
  py::gil_scoped_release release;
  return velk::labelSegmentation(image, neighborhood, labels, threads);
}

py::tuple labelSegmentation(const py::object& segmentationObject, const py::object& connectivity,
                            int threads) {
  const velk::Neighborhood neighborhood = neighborhoodOf(connectivity);
  const py::array input = py::array::ensure(segmentationObject);
  if (!input) throw py::type_error("segmentation must be an array");
  const py::dtype dtype = input.dtype();
  const char kind = dtype.kind();
  const auto width = dtype.itemsize();
  if (!(kind == 'b' || kind == 'u' || kind == 'i') || !(width == 1 || width == 2 || width == 4))
    throw py::type_error("segmentation must hold 8-, 16- or 32-bit integers or bools, not " +
                         nameOf(dtype));
  const py::array segmentation = contiguous(input);
  const auto dim = dimensionsOf(segmentation, "segmentation");
  if (segmentation.size() == 0) return py::make_tuple(zeros(dim, py::dtype::of<std::int32_t>()), 0);
  velk::ImageC<unsigned int> labels;
  // Signed values are read as the unsigned ones of their width: only equality and 0
  // matter. Byte order does not matter either, nor does it change which voxels are 0.
  const int count =
      width == 1   ? labelAs<unsigned char>(segmentation, dim, neighborhood, threads, labels)
      : width == 2 ? labelAs<unsigned short>(segmentation, dim, neighborhood, threads, labels)
                   : labelAs<unsigned int>(segmentation, dim, neighborhood, threads, labels);
  return py::make_tuple(arrayOfImage(labels, py::dtype::of<std::int32_t>()), count);
}

}  // namespace

void bindSegmentation(py::module_& m) {
  m.def("label_segmentation", &labelSegmentation, py::arg("segmentation"),
        py::arg("connectivity") = 26, py::arg("threads") = 0,
        R"doc(label_segmentation(segmentation, connectivity=26, threads=0) -> (labels, n)

Labels the connected components of a 3-D segmentation: two voxels are connected when
they are neighbours and hold the same non-zero value (0 is background), as
skimage.measure.label does with background=0.

segmentation  array of shape (z, y, x) of bools or 8-, 16- or 32-bit integers, read in
              place when C-contiguous (else copied once)
connectivity  6, 18, 26, or a symmetric 3 x 3 x 3 array indexed [z][y][x]
threads       as for label

Returns labels, an int32 array of the segmentation's shape (0 for background, 1..n
for the components numbered in C order of their first voxel), and n. Raises
TypeError for another dtype, ValueError for a segmentation that is not 3-D or another
connectivity, MemoryError when the labels do not fit in memory. The GIL is released
while labelling.)doc");
}

}  // namespace velk_python

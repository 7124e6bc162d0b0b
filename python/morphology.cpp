// The compiled part of velk.distance_transform, velk.fill_holes, the morphology of masks
// (velk.dilate, velk.erode, velk.opening, velk.closing) and of labels (velk.expand_labels,
// velk.erode_labels); python/velk/_morphology.py gives them their Python signatures.
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include <velk/distance.h>
#include <velk/morphology.h>
#include <velk/morphologyFile.h>

#include "arrays.h"
#include "bindings.h"

namespace velk_python {

namespace {

// Calls visit(T{}) with the unsigned type as wide as the items of `array` (a C-contiguous
// array of bools or integers, signed ones read as unsigned: only 0 and equality matter).
template <class Visit>
decltype(auto) visitWidth(const py::array& array, Visit&& visit) {
  // The value passed to visit only carries a type; its zero is not data. The default branch takes
  // 8-byte items and any other width not listed, so callers must pass bools or integers. Each
  // branch must return the same type, which is why the lambdas given here spell out their return
  // types.
  switch (array.dtype().itemsize()) {
    case 1:
      return visit(static_cast<unsigned char>(0));
    case 2:
      return visit(static_cast<unsigned short>(0));
    case 4:
      return visit(0u);
    default:
      return visit(0ull);
  }
}

// The voxel size given to borrowed images in this file. The operations measured in mm get the real
// sizes through their options instead.
velk::numeric_array<float, 3> ones() {
  return velk::numeric_array<float, 3>{1.f, 1.f, 1.f};
}

// Passes the three sizes on in the order received; no axis is exchanged here.
std::array<double, 3> sizes(const std::array<double, 3>& voxelSize) {
  return voxelSize;
}

// (distance, nearest or None): kind 0 the distance inside labels, 1 the signed distance,
// 2 the distance to the nearest label with the nearest labels (or flat indices when
// `index`).
py::tuple distanceTransform(const py::array& array, const std::array<double, 3>& voxelSize,
                            int kind, bool squared, bool faces, bool wide, bool index,
                            int threads) {
  velk::DistanceOptions options;
  options.voxelSize = sizes(voxelSize);
  options.squared = squared;
  options.facesAreBackground = faces;
  options.threads = threads;
  // Two generic lambdas pick the types one after the other: the outer fixes the voxel type T from
  // the item width, the inner the distance type D from `wide`. An int16 array with wide set runs
  // with T unsigned short and D double.
  return visitWidth(array, [&](auto zero) -> py::tuple {
    using T = decltype(zero);
    const velk::ImageC<T> image = borrowedImage<T>(array, "image", ones());
    const auto run = [&](auto one) -> py::tuple {
      using D = decltype(one);
      // Declared outside the block without the GIL so that the results survive it and can be
      // turned into arrays once the GIL is back.
      velk::ImageC<D> distance;
      velk::ImageC<T> labels;
      velk::ImageC<std::uint64_t> flat;
      {
        py::gil_scoped_release release;
        // Any kind other than 0 and 1 takes the last branch. There exactly one of labels and flat
        // is handed over, the other pointer being null, and the same `index` later decides which
        // of them is returned.
        if (kind == 0)
          distance = velk::distanceTransform<D>(image, options);
        else if (kind == 1)
          distance = velk::signedDistanceTransform<D>(image, options);
        else
          distance = velk::distanceToObjects<D>(image, options, index ? nullptr : &labels,
                                                index ? &flat : nullptr);
      }
      py::object nearest = py::none();
      // The flat indices are unsigned 64-bit but are returned as int64, the same width. Labels get
      // the dtype of the input, so an int16 array that was computed as unsigned short comes back
      // as int16.
      if (kind == 2)
        nearest = index ? arrayOfImage(flat, py::dtype::of<std::int64_t>())
                        : arrayOfImage(labels, array.dtype());
      return py::make_tuple(arrayOfImage(distance), nearest);
    };
    // Only the literal's type counts: 0.0 makes D double, 0.0f makes it float.
    return wide ? run(0.0) : run(0.0f);
  });
}

// A mask operation by a ball of `radius` mm (op "dilate", "erode", "opening", "closing").
py::array ball(const std::string& op, const py::array& mask, double radius,
               const std::array<double, 3>& voxelSize, int threads) {
  // The voxels are read in place as single bytes, the width of a numpy bool, so `mask` has to stay
  // alive until the operation is done.
  const velk::ImageC<unsigned char> image = borrowedImage<unsigned char>(mask, "mask", ones());
  velk::MorphologyOptions options;
  options.voxelSize = sizes(voxelSize);
  options.threads = threads;
  velk::ImageC<unsigned char> out;
  {
    py::gil_scoped_release release;
    // A name that is none of the first three runs closing, without an error, so the caller has to
    // pass a valid one. The comparisons use a C++ string and need no GIL.
    out = op == "dilate"    ? velk::dilate(image, radius, options)
          : op == "erode"   ? velk::erode(image, radius, options)
          : op == "opening" ? velk::opening(image, radius, options)
                            : velk::closing(image, radius, options);
  }
  return arrayOfImage(out, py::dtype("bool"));
}

// The same by steps of a neighbourhood.
py::array steps(const std::string& op, const py::array& mask, int connectivity, int count,
                int threads) {
  // No voxel size plays a part here: the extent is `count` steps of the neighbourhood, whatever
  // the spacing of the voxels.
  const velk::ImageC<unsigned char> image = borrowedImage<unsigned char>(mask, "mask", ones());
  velk::ImageC<unsigned char> out;
  {
    py::gil_scoped_release release;
    // Chosen as in ball(): any other name falls through to closing.
    out = op == "dilate"    ? velk::dilateSteps(image, connectivity, count, threads)
          : op == "erode"   ? velk::erodeSteps(image, connectivity, count, threads)
          : op == "opening" ? velk::openingSteps(image, connectivity, count, threads)
                            : velk::closingSteps(image, connectivity, count, threads);
  }
  return arrayOfImage(out, py::dtype("bool"));
}

// Labels expanded (`expand`) or eroded by `distance` mm.
py::array labelBall(bool expand, const py::array& labels, double distance,
                    const std::array<double, 3>& voxelSize, int threads) {
  velk::MorphologyOptions options;
  options.voxelSize = sizes(voxelSize);
  options.threads = threads;
  // Reading signed labels as unsigned keeps them distinct and keeps 0 as 0: in 16 bits, -1 is read
  // as 65535. The result is given the dtype of the input again.
  return visitWidth(labels, [&](auto zero) -> py::array {
    using T = decltype(zero);
    const velk::ImageC<T> image = borrowedImage<T>(labels, "labels", ones());
    velk::ImageC<T> out;
    {
      py::gil_scoped_release release;
      // One flag picks the direction; `distance` is passed on unchanged in both cases, so eroding
      // does not take a negative distance.
      out = expand ? velk::expandLabels(image, distance, options)
                   : velk::erodeLabels(image, distance, options);
    }
    return arrayOfImage(out, labels.dtype());
  });
}

// Holes filled: of a mask (as bool), or of each label of a label image.
py::array fillHoles(const py::array& array, bool multilabel, bool slices, int threads) {
  // A mask is read as bytes and comes back as bool. A label image goes through visitWidth instead
  // and keeps its dtype.
  if (!multilabel) {
    const velk::ImageC<unsigned char> image = borrowedImage<unsigned char>(array, "mask", ones());
    velk::ImageC<unsigned char> out;
    {
      py::gil_scoped_release release;
      out = velk::fillHoles(image, slices, threads);
    }
    return arrayOfImage(out, py::dtype("bool"));
  }
  return visitWidth(array, [&](auto zero) -> py::array {
    using T = decltype(zero);
    const velk::ImageC<T> image = borrowedImage<T>(array, "labels", ones());
    velk::ImageC<T> out;
    {
      py::gil_scoped_release release;
      // `threads` is not passed on here, so it affects masks only.
      out = velk::fillLabelHoles(image, slices);
    }
    return arrayOfImage(out, array.dtype());
  });
}

// The ball operation `op` of the mask in the file `input`, written to `output`; voxel
// sizes (0, 0, 0): the file's.
void morphologyFile(const py::object& input, const py::object& output, const std::string& op,
                    double radius, const std::array<double, 3>& voxelSize) {
  const std::string in = pathOf(input, "input"), out = pathOf(output, "output");
  velk::MorphologyOptions options;
  // Handed on as given, zeros included, since (0, 0, 0) stands for the sizes in the file and must
  // not be replaced here.
  options.voxelSize = voxelSize;
  // As in ball(), a name that is not one of the first three means closing.
  const velk::MaskOperation operation = op == "dilate"    ? velk::MaskOperation::Dilate
                                        : op == "erode"   ? velk::MaskOperation::Erode
                                        : op == "opening" ? velk::MaskOperation::Opening
                                                          : velk::MaskOperation::Closing;
  // Comes after the paths have been read from their Python objects and before the reader is made,
  // so the file is opened, processed and closed without the GIL. An exception leaving this
  // function takes the GIL back on its way out.
  py::gil_scoped_release release;
  std::unique_ptr<velk::SliceReader> reader = openByName(in);
  velk::morphologyFile(*reader, out, operation, radius, options);
}

// The mask in the file `input` with its holes filled, written to `output`.
void fillHolesFile(const py::object& input, const py::object& output) {
  const std::string in = pathOf(input, "input"), out = pathOf(output, "output");
  // The same order as in morphologyFile(): paths first, then the release, then the reader.
  py::gil_scoped_release release;
  std::unique_ptr<velk::SliceReader> reader = openByName(in);
  velk::fillHolesFile(*reader, out);
}

}  // namespace

// None of these arguments has a default, so the Python side must supply every one.
void bindMorphology(py::module_& m) {
  m.def("fill_holes_file", &fillHolesFile, py::arg("input"), py::arg("output"),
        R"doc(fill_holes_file(input, output) -> None

Compiled part of velk.fill_holes_file; see its docstring.)doc");
  m.def("morphology_file", &morphologyFile, py::arg("input"), py::arg("output"), py::arg("op"),
        py::arg("radius"), py::arg("voxel_size"),
        R"doc(morphology_file(input, output, op, radius, voxel_size) -> None

Compiled part of velk.morphology_file; see its docstring.)doc");
  m.def(
      "distance_transform", &distanceTransform, py::arg("array"), py::arg("voxel_size"),
      py::arg("kind"), py::arg("squared"), py::arg("faces"), py::arg("wide"), py::arg("index"),
      py::arg("threads"),
      R"doc(distance_transform(array, voxel_size, kind, squared, faces, wide, index, threads) -> (distance, nearest)

Compiled part of velk.distance_transform; see its docstring.)doc");
  m.def("ball", &ball, py::arg("op"), py::arg("mask"), py::arg("radius"), py::arg("voxel_size"),
        py::arg("threads"),
        R"doc(ball(op, mask, radius, voxel_size, threads) -> mask

Compiled part of velk.dilate, velk.erode, velk.opening and velk.closing; see their docstrings.)doc");
  // The Python argument `steps` is the parameter `count` of the function.
  m.def("steps", &steps, py::arg("op"), py::arg("mask"), py::arg("connectivity"), py::arg("steps"),
        py::arg("threads"),
        R"doc(steps(op, mask, connectivity, steps, threads) -> mask

Compiled part of velk.dilate, velk.erode, velk.opening and velk.closing; see their docstrings.)doc");
  m.def("label_ball", &labelBall, py::arg("expand"), py::arg("labels"), py::arg("distance"),
        py::arg("voxel_size"), py::arg("threads"),
        R"doc(label_ball(expand, labels, distance, voxel_size, threads) -> labels

Compiled part of velk.expand_labels and velk.erode_labels; see their docstrings.)doc");
  m.def("fill_holes", &fillHoles, py::arg("array"), py::arg("multilabel"), py::arg("slices"),
        py::arg("threads"),
        R"doc(fill_holes(array, multilabel, slices, threads) -> array

Compiled part of velk.fill_holes; see its docstring.)doc");
}

}  // namespace velk_python

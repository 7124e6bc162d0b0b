// The compiled part of velk.statistics, velk.threshold, velk.dust and velk.largest_k
// (python/velk/_statistics.py gives them their Python signatures).
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <velk/componentFilters.h>
#include <velk/statistics.h>
#include <velk/statisticsFile.h>
#include <velk/threshold.h>
#include <velk/volumeReader.h>
#include <velk/voxelType.h>

#include "arrays.h"
#include "bindings.h"
#include "progress.h"

namespace velk_python {

namespace {

// Calls visit(T{}) with the C++ type of a numeric numpy dtype in host order (bool as
// unsigned char); TypeError for any other.
template <class Visit>
decltype(auto) visitDtype(const py::dtype& dtype, Visit&& visit) {
  // Matching goes by numpy's kind letter and byte size, so an 8-byte integer gives long long even
  // where the platform's int64 is long. The return type is deduced from the branches, so visit
  // must return the same type for each of the ten C++ types it may be called with.
  const char kind = dtype.kind();
  const auto size = dtype.itemsize();
  // A byte-swapped dtype has the same kind and size as its native twin, so without this test its
  // voxels would be read with their bytes reversed.
  if (dtype.attr("isnative").cast<bool>()) {
    // numpy stores a bool as one byte of 0 or 1, so it can share the uint8 branch.
    if (kind == 'b' || (kind == 'u' && size == 1)) return visit(static_cast<unsigned char>(0));
    if (kind == 'i' && size == 1) return visit(static_cast<signed char>(0));
    if (kind == 'u' && size == 2) return visit(static_cast<unsigned short>(0));
    if (kind == 'i' && size == 2) return visit(static_cast<short>(0));
    if (kind == 'u' && size == 4) return visit(0u);
    if (kind == 'i' && size == 4) return visit(0);
    if (kind == 'u' && size == 8) return visit(0ull);
    if (kind == 'i' && size == 8) return visit(0ll);
    if (kind == 'f' && size == 4) return visit(0.0f);
    if (kind == 'f' && size == 8) return visit(0.0);
  }
  // Reached by dtypes of the right kind but an unlisted size, such as float16 ('f', 2 bytes), as
  // well as by other kinds and by swapped byte order.
  throw py::type_error(
      "expected a bool, integer or float32/float64 array in native byte order, got " +
      nameOf(dtype));
}

// Column `name` of n rows in `table`, filled by value(l) for labels l = 1..n.
template <class T, class Value>
void column(py::dict& table, const char* name, std::size_t n, const Value& value) {
  py::array_t<T> array(static_cast<py::ssize_t>(n));
  T* out = array.mutable_data();
  // Labels start at 1 and rows at 0: label 1 goes to row 0, label n to row n - 1, and value(0) is
  // not asked for. With n = 0 the loop is skipped and the column is an empty array.
  for (std::size_t l = 1; l <= n; ++l) out[l - 1] = static_cast<T>(value(l));
  // The dict makes its own Python string of the key, so `name` may point into a temporary that
  // dies when the caller's statement ends.
  table[name] = array;
}

// Applied twice it gives a name with two indices: "inertia_tensor" with 0 and then 2 becomes
// "inertia_tensor-0-2".
std::string indexed(const char* name, int i) {
  return std::string(name) + "-" + std::to_string(i);
}

}  // namespace

// Axes in (z, y, x) order, the box's end exclusive.
py::dict statisticsTable(const velk::ComponentStatistics& s) {
  // The arrays in `s` are indexed by label, so they need n + 1 entries, of which entry 0 is left
  // out of the table.
  const std::size_t n = s.components;
  // A Python dict keeps insertion order, so the order of the column calls below is the order of
  // the table's columns.
  py::dict t;
  column<std::int64_t>(t, "label", n, [](std::size_t l) { return l; });
  column<std::int64_t>(t, "area", n, [&](std::size_t l) { return s.voxelCount[l]; });
  // Boxes are stored as (x, y, z); 2 - i reverses that, so bbox-0 is the lowest z and bbox-2 the
  // lowest x.
  for (int i = 0; i < 3; ++i)
    column<std::int64_t>(t, indexed("bbox", i).c_str(), n,
                         [&](std::size_t l) { return s.boxMin[l][2 - i]; });
  // The stored maximum is the last voxel inside the box, so 1 is added to make the end exclusive.
  // A component covering x = 4..6 gets bbox-2 = 4 and bbox-5 = 7, and their difference is its
  // width of 3.
  for (int i = 0; i < 3; ++i)
    column<std::int64_t>(t, indexed("bbox", 3 + i).c_str(), n,
                         [&](std::size_t l) { return s.boxMax[l][2 - i] + 1; });
  // This centroid and the one in millimetres below are both reversed to (z, y, x), so their
  // indices match those of the bbox columns.
  for (int i = 0; i < 3; ++i)
    column<double>(t, indexed("centroid", i).c_str(), n,
                   [&](std::size_t l) { return s.centroid[l][2 - i]; });
  column<double>(t, "volume_mm3", n, [&](std::size_t l) { return s.volume[l]; });
  for (int i = 0; i < 3; ++i)
    column<double>(t, indexed("centroid_mm", i).c_str(), n,
                   [&](std::size_t l) { return s.physicalCentroid[l][2 - i]; });
  // The flag is compared with 0 here so that the column has numpy's bool dtype instead of an
  // integer one.
  column<bool>(t, "touches_border", n, [&](std::size_t l) { return s.touchesBorder[l] != 0; });
  // An empty vector marks a group of statistics that was not computed. Its columns are then absent
  // from the table rather than filled with zeros, and callers must test for the key.
  if (!s.surfaceArea.empty())
    column<double>(t, "surface_area_mm2", n, [&](std::size_t l) { return s.surfaceArea[l]; });
  if (!s.inertiaTensor.empty()) {
    // Tensor entries (x, y, z) as stored: xx, yy, zz, xy, xz, yz.
    static constexpr int kEntry[3][3] = {{0, 3, 4}, {3, 1, 5}, {4, 5, 2}};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        const std::string name = indexed(indexed("inertia_tensor", i).c_str(), j);
        // Reversing both axes turns the stored x, y, z tensor into a z, y, x one. For i = 0, j = 2
        // this looks up kEntry[2][0] = 4, the xz entry, and i = 2, j = 0 finds the same one, so
        // the nine columns form a symmetric matrix.
        const int e = kEntry[2 - i][2 - j];
        column<double>(t, name.c_str(), n, [&](std::size_t l) { return s.inertiaTensor[l][e]; });
      }
    // Eigenvalues belong to no image axis, so they keep their stored order and are not reversed
    // like the tensor's indices.
    for (int i = 0; i < 3; ++i)
      column<double>(t, indexed("inertia_tensor_eigvals", i).c_str(), n,
                     [&](std::size_t l) { return s.inertiaEigenvalues[l][i]; });
    // The three axis lengths are reported by their ends: entry 0 is the major axis and entry 2 the
    // minor one, while entry 1 has no column.
    column<double>(t, "axis_major_length", n, [&](std::size_t l) { return s.axisLength[l][0]; });
    column<double>(t, "axis_minor_length", n, [&](std::size_t l) { return s.axisLength[l][2]; });
    column<double>(t, "elongation", n, [&](std::size_t l) { return s.elongation[l]; });
  }
  // intensityMean stands for the whole intensity group: the minimum, maximum and standard
  // deviation are read on the strength of this one test, so the four must be filled together.
  if (!s.intensityMean.empty()) {
    column<double>(t, "intensity_mean", n, [&](std::size_t l) { return s.intensityMean[l]; });
    column<double>(t, "intensity_min", n, [&](std::size_t l) { return s.intensityMin[l]; });
    column<double>(t, "intensity_max", n, [&](std::size_t l) { return s.intensityMax[l]; });
    column<double>(t, "intensity_std", n, [&](std::size_t l) { return s.intensityStd[l]; });
  }
  return t;
}

namespace {

// The largest label of the 32-bit label volume `reader` reads, in one pass over its
// slices; a negative Int32 label counts as one above 2^31.
std::size_t largestLabel(velk::SliceReader& reader) {
  // The type is checked before a slice is read, because the buffer below takes each voxel to be
  // exactly four bytes.
  const velk::VolumeDescription& info = reader.info();
  if (info.type != velk::VoxelType::UInt32 && info.type != velk::VoxelType::Int32)
    throw std::invalid_argument(
        std::string("Labels must be 32-bit integers (uint32 or int32), not ") +
        velk::voxelTypeName(info.type));
  // One slice is held at a time and its buffer is reused, so memory use depends on the slice size
  // and not on the number of slices.
  std::vector<std::uint32_t> slice(info.sliceBytes() / sizeof(std::uint32_t));
  std::uint32_t largest = 0;
  for (int z = 0; z < info.dimZ; ++z) {
    reader.read(z, slice.data());
    // Int32 voxels are read through their bit pattern, so -1 appears as 4294967295 and the maximum
    // finds negative labels without a second test per voxel.
    for (std::uint32_t v : slice) largest = std::max(largest, v);
  }
  // Valid int32 labels end at INT_MAX, so a larger maximum can come only from a set sign bit. For
  // UInt32 the same value is a legitimate label and is returned.
  if (info.type == velk::VoxelType::Int32 && largest > INT_MAX)
    throw std::invalid_argument("Labels must not be negative (an int32 label below 0)");
  return largest;
}

// velk.file_statistics: the statistics of the label volume file at `path`; n None for
// its largest label, found in a pass before.
py::dict fileStatistics(const py::object& pathObject, const py::object& n, bool surface,
                        bool moments, const py::object& report) {
  // The path, the options and the progress callback are taken from Python objects first, since the
  // work below runs without the GIL.
  const std::string path = pathOf(pathObject, "path");
  const velk::StatisticsOptions options{surface, moments};
  ProgressWatch watch(report);
  const velk::Progress progress = watch.progress();
  velk::ComponentStatistics result;
  try {
    // The release lives inside the try block, so that unwinding takes the GIL back before the
    // handler below calls into Python.
    py::gil_scoped_release release;
    std::unique_ptr<velk::SliceReader> reader = openByName(path);
    std::size_t count = 0;
    if (n.is_none()) {
      // The statistics need the label count before they start, so n = None costs a full extra pass
      // over the file.
      count = largestLabel(*reader);
      // The counting pass has run to the last slice, so the statistics get a newly opened reader
      // that starts from the beginning.
      reader = openByName(path);
    } else {
      // Casting a Python object needs the GIL, which is taken back for this block alone. A value
      // that does not fit std::size_t, such as -1, makes the cast throw.
      py::gil_scoped_acquire gil;
      count = n.cast<std::size_t>();
    }
    // The progress object goes to this pass and not to the counting pass above.
    result = velk::componentStatistics(*reader, count, options, progress);
  } catch (const velk::Cancelled&) {
    watch.raise();
  }
  return statisticsTable(result);
}

// labels: a C-contiguous uint32 array; n: its largest label.
py::dict statistics(const py::array& labels, std::size_t n, const py::object& voxelSize,
                    const py::object& intensity, bool surface, bool moments, int threads) {
  // Without a voxel size the voxels count as 1 mm cubes, so that volume_mm3 equals the voxel
  // count.
  const velk::numeric_array<float, 3> size =
      voxelSize.is_none() ? velk::numeric_array<float, 3>(1.f, 1.f, 1.f) : voxelSizeOf(voxelSize);
  // The image uses the numpy array's memory, so `labels` has to stay alive and unchanged while the
  // computation runs without the GIL.
  const velk::ImageC<unsigned int> image = borrowedImage<unsigned int>(labels, "labels", size);
  const velk::StatisticsOptions options{surface, moments};
  velk::ComponentStatistics result;
  if (intensity.is_none()) {
    py::gil_scoped_release release;
    result = velk::componentStatistics(image, n, options, threads);
  } else {
    const py::array values = contiguous(py::array::ensure(intensity));
    if (!values) throw py::type_error("intensity must be an array");
    // Both images are walked with the same voxel positions, so unequal dimensions have to be
    // refused here.
    if (dimensionsOf(values, "intensity") != image.dim())
      throw py::value_error("intensity must have the shape of the labels");
    // The intensity keeps its own dtype: the visitor picks T and the templated overload runs on
    // the voxels as they are. The result leaves through the captured variable, so the visitor
    // itself returns nothing.
    visitDtype(values.dtype(), [&](auto type) {
      using T = decltype(type);
      const velk::ImageC<T> voxels = borrowedImage<T>(values, "intensity", size);
      py::gil_scoped_release release;
      result = velk::componentStatistics(image, n, voxels, options, threads);
    });
  }
  // The releases above have gone out of scope by now, so the GIL is held again while the dict is
  // built.
  return statisticsTable(result);
}

py::array threshold(const py::array& image, double lower, double upper, int threads) {
  // `values` is a named variable because the image below borrows its memory, and contiguous may
  // have had to make a new array.
  const py::array values = contiguous(image);
  return visitDtype(values.dtype(), [&](auto type) {
    using T = decltype(type);
    const velk::ImageC<T> voxels = borrowedImage<T>(values, "image");
    velk::ImageC<unsigned char> mask;
    {
      // The inner block ends the release before arrayOfImage, which creates a Python object and
      // needs the GIL.
      py::gil_scoped_release release;
      mask = velk::threshold(voxels, lower, upper, threads);
    }
    // The mask has one byte per voxel, which is also the size of a numpy bool, hence the dtype
    // passed here.
    return arrayOfImage(mask, py::dtype::of<bool>());
  });
}

// lo, hi: integers within the range of `image`'s integer dtype.
py::array thresholdRange(const py::array& image, const py::int_& lo, const py::int_& hi,
                         int threads) {
  const py::array values = contiguous(image);
  // The return type is spelled out because the throwing branch returns nothing: deduction would
  // give void for float types and an array for the others.
  return visitDtype(values.dtype(), [&](auto type) -> py::array {
    using T = decltype(type);
    if constexpr (!std::is_integral_v<T>) {
      throw py::type_error("image must be of an integer dtype");
    } else {
      const velk::ImageC<T> voxels = borrowedImage<T>(values, "image");
      // The bounds become T directly and never pass through a double, which cannot hold
      // 9007199254740993 and would round it to 9007199254740992. A bound outside T, such as 300
      // for uint8, makes the cast throw. Both casts must come before the release.
      const T first = lo.cast<T>(), last = hi.cast<T>();
      velk::ImageC<unsigned char> mask;
      {
        py::gil_scoped_release release;
        mask = velk::thresholdRange(voxels, first, last, threads);
      }
      return arrayOfImage(mask, py::dtype::of<bool>());
    }
  });
}

// labels: a C-contiguous uint32 array of the caller's own, filtered in place.
std::size_t filter(py::array& labels, std::size_t n, bool dust, std::uint64_t parameter,
                   int threads) {
  // The image shares the array's memory, so the changes made through it are what the Python caller
  // sees in `labels`. A copy made on the way in would lose them.
  velk::ImageC<unsigned int> image = borrowedImage<unsigned int>(labels, "labels");
  py::gil_scoped_release release;
  // `parameter` has two meanings: the threshold for dust, or the number of components to keep for
  // largest. The returned count is passed on to Python unchanged.
  return dust ? velk::dust(image, n, parameter, threads)
              : velk::largest(image, n, static_cast<std::size_t>(parameter), threads);
}

// The sums of one chunk for velk.dask.statistics: (labels, words), words an array of
// one row per label.
py::tuple blockSums(const py::array& block, std::size_t n, const std::vector<long long>& origin,
                    bool surface, bool moments) {
  // The origin comes in x, y, z order, unlike the (z, y, x) shape that Merger takes, so a caller
  // must not pass a numpy-style offset here.
  if (origin.size() != 3) throw py::value_error("origin must be (x, y, z)");
  const velk::ImageC<unsigned int> image = borrowedImage<unsigned int>(block, "block");
  velk::StatisticsSums sums;
  {
    py::gil_scoped_release release;
    sums = velk::blockStatistics(image, n, {origin[0], origin[1], origin[2]},
                                 velk::StatisticsOptions{surface, moments});
  }
  const auto rows = static_cast<py::ssize_t>(sums.labels.size());
  py::array_t<std::uint32_t> labels(rows);
  std::copy(sums.labels.begin(), sums.labels.end(), labels.mutable_data());
  // Row r of `words` belongs to labels[r], and the flat vector already holds the rows one after
  // another. With 2 labels of 5 words each it has 10 values, and words 5 to 9 form the second row.
  py::array_t<std::uint64_t> words({rows, static_cast<py::ssize_t>(sums.wordsPerLabel)});
  std::copy(sums.words.begin(), sums.words.end(), words.mutable_data());
  return py::make_tuple(labels, words);
}

// velk.dask.statistics's table, from the block_statistics of every block of a volume of
// shape (z, y, x) added one at a time, so that the caller holds none of them after.
class Merger {
 public:
  // `shape` is the whole volume's and not a block's. The label count and options should be those
  // given to block_statistics, since they determine what the sums contain.
  Merger(std::size_t n, const std::vector<int>& shape, bool surface, bool moments)
      : _merger(n, dimOf(shape), velk::StatisticsOptions{surface, moments}) {}

  // labels, words: a block's, as block_statistics gives them.
  void add(const py::array_t<std::uint32_t, py::array::c_style | py::array::forcecast>& labels,
           const py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>& words) {
    // The arrays are copied into C++ vectors while the GIL is held. The merging below then touches
    // no Python memory, and the caller may drop the arrays afterwards.
    velk::StatisticsSums sums;
    sums.labels.assign(labels.data(), labels.data() + labels.size());
    sums.words.assign(words.data(), words.data() + words.size());
    // The row length is taken from the second dimension. An array that is not 2-D is passed on
    // with a row length of 0.
    sums.wordsPerLabel = words.ndim() == 2 ? static_cast<int>(words.shape(1)) : 0;
    // The sums are local to this call, but _merger is shared by all calls on this object and is
    // changed while other Python threads can run.
    py::gil_scoped_release release;
    _merger.add(sums);
  }

  // sharedFaces: uint64 counts 3 * (n + 1) of the faces between blocks within each
  // label, or None.
  py::dict finish(const py::object& voxelSize, const py::object& sharedFaces) {
    // This vector must outlive the finish call below, which gets a pointer to it.
    std::vector<std::uint64_t> shared;
    if (!sharedFaces.is_none()) {
      const auto counts =
          sharedFaces.cast<py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>>();
      shared.assign(counts.data(), counts.data() + counts.size());
    }
    const velk::numeric_array<float, 3> size =
        voxelSize.is_none() ? velk::numeric_array<float, 3>(1.f, 1.f, 1.f) : voxelSizeOf(voxelSize);
    velk::ComponentStatistics result;
    {
      py::gil_scoped_release release;
      // None becomes a null pointer, which differs from an empty vector: it says that no counts
      // were given, not that there are zero of them.
      result = _merger.finish(size, sharedFaces.is_none() ? nullptr : &shared);
    }
    return statisticsTable(result);
  }

 private:
  static velk::numeric_array<int, 3> dimOf(const std::vector<int>& shape) {
    if (shape.size() != 3) throw py::value_error("shape must be (z, y, x)");
    // This runs in the constructor's initialiser list, so a shape of the wrong length throws
    // before _merger is built. A shape of (10, 20, 30) becomes x = 30, y = 20, z = 10.
    return {shape[2], shape[1], shape[0]};
  }

  // Holds the running sums between calls: add is called once for each block, then finish turns the
  // sums into the table.
  velk::StatisticsMerger _merger;
};

}  // namespace

// The names and argument order here are what the Python wrappers call. Most arguments have no
// default, so the wrappers must pass None explicitly for voxel_size, intensity or shared_faces.
void bindStatistics(py::module_& m) {
  m.def("block_statistics", &blockSums, py::arg("block"), py::arg("n"), py::arg("origin"),
        py::arg("surface"), py::arg("moments"),
        "block_statistics(block, n, origin, surface, moments) -> (labels, words)\n\n"
        "Compiled part of velk.dask.statistics; see its docstring.");
  py::class_<Merger>(m, "StatisticsMerger",
                     "StatisticsMerger(n, shape, surface, moments)\n\n"
                     "Compiled part of velk.dask.statistics; see its docstring.")
      .def(py::init<std::size_t, const std::vector<int>&, bool, bool>(), py::arg("n"),
           py::arg("shape"), py::arg("surface"), py::arg("moments"))
      .def("add", &Merger::add, py::arg("labels"), py::arg("words"))
      .def("finish", &Merger::finish, py::arg("voxel_size"), py::arg("shared_faces"));
  // This calls the library's threaded overload for an image in memory; the function of the same
  // name in this file reads a volume file slice by slice.
  m.def(
      "largest_label",
      [](const py::array& labels, int threads) {
        const velk::ImageC<unsigned int> image = borrowedImage<unsigned int>(labels, "labels");
        py::gil_scoped_release release;
        return velk::largestLabel(image, threads);
      },
      py::arg("labels"), py::arg("threads"),
      "largest_label(labels, threads) -> int\n\n"
      "Compiled part of velk.statistics and velk.label_surfaces; see their docstrings.");
  m.def("file_statistics", &fileStatistics, py::arg("path"), py::arg("n"), py::arg("surface"),
        py::arg("moments"), py::arg("progress") = py::none(),
        "file_statistics(path, n, surface, moments, progress=None) -> dict\n\n"
        "Compiled part of velk.file_statistics; see its docstring.");
  m.def("statistics", &statistics, py::arg("labels"), py::arg("n"), py::arg("voxel_size"),
        py::arg("intensity"), py::arg("surface"), py::arg("moments"), py::arg("threads"),
        "statistics(labels, n, voxel_size, intensity, surface, moments, threads) -> dict\n\n"
        "Compiled part of velk.statistics; see its docstring.");
  m.def("threshold", &threshold, py::arg("image"), py::arg("lower"), py::arg("upper"),
        py::arg("threads"),
        "threshold(image, lower, upper, threads) -> bool array\n\n"
        "Compiled part of velk.threshold; see its docstring.");
  m.def("threshold_range", &thresholdRange, py::arg("image"), py::arg("lo"), py::arg("hi"),
        py::arg("threads"),
        "threshold_range(image, lo, hi, threads) -> bool array\n\n"
        "Compiled part of velk.threshold for integer voxels and bounds; see its docstring.");
  // dust and largest_k share one in-place filter and differ in the flag and in the meaning of the
  // number passed, so the wrapper lambdas fix the flag and keep it out of the Python signatures.
  m.def(
      "dust",
      [](py::array& labels, std::size_t n, std::uint64_t threshold, int threads) {
        return filter(labels, n, true, threshold, threads);
      },
      py::arg("labels"), py::arg("n"), py::arg("threshold"), py::arg("threads"),
      "dust(labels, n, threshold, threads) -> k\n\n"
      "Compiled part of velk.dust; see its docstring.");
  m.def(
      "largest_k",
      [](py::array& labels, std::size_t n, std::uint64_t k, int threads) {
        return filter(labels, n, false, k, threads);
      },
      py::arg("labels"), py::arg("n"), py::arg("k"), py::arg("threads"),
      "largest_k(labels, n, k, threads) -> kept\n\n"
      "Compiled part of velk.largest_k; see its docstring.");
}

}  // namespace velk_python

// Volume files of every format for Python: whole volumes with their geometry, read and
// written through velk::loadVolume and velk::saveVolume (format by extension).
#include <array>
#include <climits>
#include <memory>
#include <string>
#include <variant>

#include <velk/volumeFile.h>

#include "arrays.h"
#include "bindings.h"
#include "progress.h"

namespace velk_python {

namespace {

// (voxels, voxel_size, origin, direction, slope, intercept) of the file.
py::tuple readVolume(const py::object& pathObject, bool scale, int index, int level) {
  // The path is converted while the GIL is held; the loading then needs no Python object.
  const std::string path = pathOf(pathObject);
  // The pointer is declared outside the block so that the volume outlives the release, while the
  // volume itself is made inside it.
  std::unique_ptr<velk::Volume> volume;
  {
    py::gil_scoped_release release;
    velk::LoadVolumeOptions options;
    options.applyScaling = scale;
    options.volume = index;
    options.level = level;
    volume = std::make_unique<velk::Volume>(velk::loadVolume(path, options));
  }
  // The image is a variant over the voxel types, and the visitor turns the one it holds into an
  // array of the matching dtype. Slope and intercept are returned as the volume has them, whatever
  // `scale` was.
  return std::visit(
      [&](const auto& image) {
        return py::make_tuple(arrayOfImage(image), voxelSizeTuple(image.voxelSize()),
                              originTuple(volume->geometry), directionTuple(volume->geometry),
                              volume->slope, volume->intercept);
      },
      volume->image);
}

// (codec, level, shuffle) as velk::ZarrCompression numbers them, checked by the Python
// caller.
velk::ZarrCompression compressionOf(const std::array<int, 3>& zarr) {
  // The casts accept any number, so a codec or shuffle outside the enum would pass through
  // unnoticed. The caller's check is what keeps them valid.
  velk::ZarrCompression compression;
  compression.codec = static_cast<velk::ZarrCodec>(zarr[0]);
  compression.level = zarr[1];
  compression.shuffle = static_cast<velk::BloscShuffle>(zarr[2]);
  return compression;
}

// A volume of a (z, y, x) `shape` of `dtype` (a whole OME-Zarr array written block by
// block, a file laid out for velk.dask.write), of `voxelSize` (None: 1 mm) and `origin`;
// TypeError, ValueError.
velk::VolumeDescription volumeOf(const py::object& dtypeObject,
                                 const std::array<long long, 3>& shape,
                                 const py::object& voxelSize = py::none(),
                                 const std::array<double, 3>& origin = {}) {
  // Starts from a default description, so whatever is not set here, such as the direction, keeps
  // its default. fileLayout fills in the direction afterwards.
  velk::VolumeDescription d;
  if (!voxelSize.is_none()) d.voxelSize = voxelSizeOf(voxelSize);
  d.geometry.origin = origin;
  // from_args accepts what numpy.dtype does, for example "uint8" or numpy.uint8, so callers need
  // not build a dtype object.
  if (!voxelTypeOf(py::dtype::from_args(dtypeObject), &d.type))
    throw py::type_error(
        "dtype must be uint8, int8, uint16, int16, uint32, int32, float32 or float64");
  // The sizes come in as 64-bit numbers and are checked before the casts to int: 2147483648 is
  // refused here instead of wrapping to a negative size. Zero is allowed.
  for (long long n : shape)
    if (n < 0 || n > INT_MAX) throw py::value_error("shape must be three sizes in 0..2**31-1");
  d.dimZ = static_cast<int>(shape[0]);
  d.dimY = static_cast<int>(shape[1]);
  d.dimX = static_cast<int>(shape[2]);
  return d;
}

// Used for chunk sizes and block corners alike; `what` names the argument in the error. (64, 128,
// 256) in z, y, x becomes {256, 128, 64}.
velk::numeric_array<int, 3> xyzOf(const std::array<long long, 3>& zyx, const char* what) {
  for (long long n : zyx)
    if (n < 0 || n > INT_MAX)
      throw py::value_error(std::string(what) + " must be three sizes in 0..2**31-1");
  return {static_cast<int>(zyx[2]), static_cast<int>(zyx[1]), static_cast<int>(zyx[0])};
}

// Writes one C-contiguous block of host order at `corner` (z, y, x): velk::writeOmeZarrBlock.
void zarrWriteBlock(const std::string& folder, const py::array& block,
                    const std::array<long long, 3>& shape, const std::array<long long, 3>& chunk,
                    const std::array<int, 3>& zarr, const std::array<long long, 3>& corner) {
  // `shape` is that of the whole array and the dtype is taken from the block, so each block must
  // have the dtype that was given to zarr_begin.
  const velk::VolumeDescription d = volumeOf(block.dtype(), shape);
  const py::array values = contiguous(block);
  velk::visit(d.type, [&](auto zero) {
    using T = decltype(zero);
    const velk::ImageC<T> image = borrowedImage<T>(values, "block");
    py::gil_scoped_release release;
    // xyzOf may throw here although the GIL is released: py::value_error is a plain C++ exception,
    // and unwinding takes the GIL back before pybind11 turns it into a Python error.
    velk::writeOmeZarrBlock(folder, d, xyzOf(chunk, "chunks"), compressionOf(zarr), image,
                            xyzOf(corner, "corner"));
  });
}

// The last step of a block-wise write, to be called once the blocks are in `folder`. Voxel size
// and origin appear in this step alone, since the blocks need just the layout. dtype, shape,
// chunks and zarr must be those used for the blocks.
void zarrFinish(const std::string& folder, const py::object& pathObject,
                const py::object& dtypeObject, const std::array<long long, 3>& shape,
                const std::array<long long, 3>& chunk, const py::object& voxelSizeObject,
                const std::array<double, 3>& origin, const std::array<int, 3>& zarr) {
  const std::string path = pathOf(pathObject);
  const velk::VolumeDescription d = volumeOf(dtypeObject, shape, voxelSizeObject, origin);
  py::gil_scoped_release release;
  velk::finishOmeZarrBlocks(folder, path, d, xyzOf(chunk, "chunks"), compressionOf(zarr));
}

// Writes a C-contiguous array of a voxel type in host order; `origin` three floats and
// `direction` nine (rows), checked by the Python caller.
void writeVolume(const py::object& pathObject, const py::object& object,
                 const py::object& voxelSizeObject, const std::array<double, 3>& origin,
                 const std::array<double, 9>& direction, bool compress, const py::object& report,
                 int pyramid, const std::array<int, 3>& zarr) {
  const std::string path = pathOf(pathObject);
  py::array array = py::array::ensure(object);
  if (!array) throw py::type_error("array must be an array");
  velk::VoxelType type;
  // An array of swapped byte order fails this first test. It is tried again with the native form
  // of its dtype and converted, so such input costs a copy but is accepted, while a dtype such as
  // complex fails both tests.
  if (!voxelTypeOf(array.dtype(), &type)) {
    const py::dtype native = array.dtype().attr("newbyteorder")("=");
    // This second call also fills in `type`, which has to describe the converted array and not the
    // original one.
    if (!voxelTypeOf(native, &type))
      throw py::type_error(
          "array must be uint8, int8, uint16, int16, uint32, int32, float32 or "
          "float64, not " +
          nameOf(array.dtype()));
    array = array.attr("astype")(native);
  }
  // Comes after the byte order is settled. Assigning to `array` keeps the final buffer alive for
  // the image that borrows it below.
  array = contiguous(array);
  const auto size = voxelSizeOf(voxelSizeObject);
  velk::VolumeGeometry geometry;
  geometry.origin = origin;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) geometry.direction[r][c] = direction[3 * r + c];
  ProgressWatch watch(report);
  velk::SaveVolumeOptions options;
  options.compress = compress;
  // The numbers are those listed in the docstring of "write"; the cast itself does not check them.
  options.pyramid = static_cast<velk::Pyramid>(pyramid);
  options.zarr = compressionOf(zarr);
  options.progress = watch.progress();
  try {
    velk::visit(type, [&](auto zero) {
      using T = decltype(zero);
      const velk::ImageC<T> image = borrowedImage<T>(array, "array", size);
      // Released inside the visitor, after the image has been made. If the save is cancelled,
      // unwinding restores the GIL before the handler below runs.
      py::gil_scoped_release release;
      velk::saveVolume(path, image, geometry, options);
    });
  } catch (const velk::Cancelled&) {
    watch.raise();
  }
}

// (header, trailer, byteorder '<' or '>') of a new uncompressed file of a (z, y, x)
// `shape` of `dtype`: velk::volumeFileLayout.
py::tuple fileLayout(const py::object& pathObject, const py::object& dtypeObject,
                     const std::array<long long, 3>& shape, const py::object& voxelSizeObject,
                     const std::array<double, 3>& origin, const std::array<double, 9>& direction) {
  const std::string path = pathOf(pathObject);
  // The description carries no voxels: a layout follows from type, shape and geometry alone. This
  // is why the description cannot be const here, as the direction is still to be added.
  velk::VolumeDescription d = volumeOf(dtypeObject, shape, voxelSizeObject, origin);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) d.geometry.direction[r][c] = direction[3 * r + c];
  velk::VolumeFileLayout layout;
  {
    py::gil_scoped_release release;
    layout = velk::volumeFileLayout(path, d);
  }
  // Header and trailer are returned as bytes because a plain std::string would be decoded as
  // UTF-8, which binary headers need not be. The voxels written between them must use the byte
  // order given as the third entry.
  return py::make_tuple(py::bytes(layout.header), py::bytes(layout.trailer),
                        layout.byteOrder == velk::Endian::Little ? "<" : ">");
}

}  // namespace

// Holds two ways to write: "write" takes a whole array at once, while the zarr functions and
// file_layout serve writers that fill a volume piece by piece.
void bindVolumes(py::module_& m) {
  m.def(
      "read", &readVolume, py::arg("path"), py::arg("scale") = false, py::arg("volume") = -1,
      py::arg("level") = 0,
      R"doc(read(path, scale=False, volume=-1, level=0) -> (voxels, voxel_size, origin, direction, slope, intercept)

Compiled part of velk.read; see its docstring.)doc");
  m.def(
      "file_layout", &fileLayout, py::arg("path"), py::arg("dtype"), py::arg("shape"),
      py::arg("voxel_size"), py::arg("origin"), py::arg("direction"),
      R"doc(file_layout(path, dtype, shape, voxel_size, origin, direction) -> (header, trailer, byteorder)

The bytes before and after the voxels of a new uncompressed volume file at `path`
(format by extension), which is not touched; velk.dask.write fills the voxels between.)doc");
  // The default for zarr is an ordinary tuple of three numbers that compressionOf reads by
  // position, so its order must stay codec, level, shuffle.
  m.def(
      "write", &writeVolume, py::arg("path"), py::arg("array"), py::arg("voxel_size"),
      py::arg("origin"), py::arg("direction"), py::arg("compress") = false,
      py::arg("progress") = py::none(), py::arg("pyramid") = 0,
      py::arg("zarr") = std::array<int, 3>{0, -1, 1},
      R"doc(write(path, array, voxel_size, origin, direction, compress=False, progress=None, pyramid=0, zarr=(0, -1, 1))

pyramid: 0 none, 1 mean, 2 mode. zarr: (codec, level, shuffle) as velk::ZarrCompression
numbers them.

Compiled part of velk.write; see its docstring.)doc");
  // The first step of a block-wise write. The returned folder name is what zarr_write_block,
  // zarr_finish and zarr_discard expect as `folder`.
  m.def(
      "zarr_begin",
      [](const py::object& path, const py::object& dtype, const std::array<long long, 3>& shape,
         const std::array<long long, 3>& chunk, const std::array<int, 3>& zarr) {
        // Both conversions use Python objects and so come before the release; the chunk sizes and
        // compression are C++ values already and can be converted after it.
        const velk::VolumeDescription d = volumeOf(dtype, shape);
        const std::string name = pathOf(path);
        py::gil_scoped_release release;
        return velk::beginOmeZarrBlocks(name, d, xyzOf(chunk, "chunks"), compressionOf(zarr));
      },
      py::arg("path"), py::arg("dtype"), py::arg("shape"), py::arg("chunks"), py::arg("zarr"),
      R"doc(zarr_begin(path, dtype, shape, chunks, zarr) -> str

The empty group folder beside `path` that velk.dask.write fills (velk::beginOmeZarrBlocks).)doc");
  // Called between zarr_begin and zarr_finish, once for each block, with `corner` as the block's
  // position in the whole array.
  m.def("zarr_write_block", &zarrWriteBlock, py::arg("folder"), py::arg("block"), py::arg("shape"),
        py::arg("chunks"), py::arg("zarr"), py::arg("corner"),
        R"doc(zarr_write_block(folder, block, shape, chunks, zarr, corner)

The chunks of one block of velk.dask.write (velk::writeOmeZarrBlock); (z, y, x) sizes.)doc");
  m.def("zarr_finish", &zarrFinish, py::arg("folder"), py::arg("path"), py::arg("dtype"),
        py::arg("shape"), py::arg("chunks"), py::arg("voxel_size"), py::arg("origin"),
        py::arg("zarr"),
        R"doc(zarr_finish(folder, path, dtype, shape, chunks, voxel_size, origin, zarr)

The metadata, and the folder renamed onto `path` (velk::finishOmeZarrBlocks).)doc");
  // The other way to end a write begun with zarr_begin: it is called instead of zarr_finish when
  // the blocks are not to become a volume.
  m.def(
      "zarr_discard", [](const std::string& folder) { velk::discardOmeZarrBlocks(folder); },
      py::arg("folder"),
      R"doc(zarr_discard(folder)

Removes the folder of a velk.dask.write given up (velk::discardOmeZarrBlocks).)doc");
}

}  // namespace velk_python

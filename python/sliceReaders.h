// Slice readers for Python: one class template over the library's readers of volume
// files (velk::CTSliceReader, velk::RAWSliceReader, velk::SliceReader of any format),
// the (z, slice) iterator over any of them, and the binding of the members they share,
// so that velk.CTSliceReader, velk.RAWSliceReader and velk.SliceReader have one
// interface.
#ifndef VELK_PYTHON_SLICEREADERS_H
#define VELK_PYTHON_SLICEREADERS_H

#include <cstddef>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include <velk/VolumeInfo.h>
#include <velk/volumeReader.h>

#include "arrays.h"

namespace velk_python {

// (z, y, x) of a VolumeInfo or a VolumeDescription.
template <class Info>
py::tuple shapeOf(const Info& info) {
  return py::make_tuple(info.dimZ, info.dimY, info.dimX);
}

// The numpy dtype of the voxels a reader gives.
inline py::dtype voxelDtype(const velk::VolumeInfo& info) {
  return dtypeOf(info.dataType);
}
inline py::dtype voxelDtype(const velk::VolumeDescription& info) {
  return dtypeOf(info.type);
}

// A volume file open for reading slice by slice: Reader velk::CTSliceReader,
// velk::RAWSliceReader or velk::SliceReader (anything with info() and read(z, out));
// closed by close(), on leaving a with block, or when the object goes.
//
// Reads run without the GIL, so Python threads may share a reader, although the
// library's readers are for one thread at a time: the mutex serialises the reads and
// the close. It is taken only after the GIL is released, never the other way round, so
// that a thread waiting for it holds no GIL that the reading thread needs.
template <class Reader>
class SliceReader {
 public:
  // The reader's description of the file: velk::VolumeInfo or velk::VolumeDescription.
  using Info = std::decay_t<decltype(std::declval<const Reader&>().info())>;

  // `open` makes the reader (a std::unique_ptr<Reader>); it runs without the GIL.
  // Slices are arrays of `dtype`, or of the file's voxel type when it is None.
  template <class Open>
  SliceReader(Open&& open, const py::object& dtype) {
    {
      py::gil_scoped_release release;
      _reader = open();
      _info = _reader->info();
    }
    _dtype = dtype.is_none() ? voxelDtype(_info) : py::dtype::from_args(dtype);
  }

  const Info& info() const { return _info; }
  const py::dtype& dtype() const { return _dtype; }
  // The sizes to report (RAW files hold none).
  void setVoxelSize(const velk::numeric_array<float, 3>& size) { _info.voxelSize = size; }

  py::array read(int z) {
    py::array slice(_dtype, std::vector<py::ssize_t>{_info.dimY, _info.dimX});
    void* out = slice.mutable_data();
    {
      py::gil_scoped_release release;
      std::lock_guard<std::mutex> lock(_mutex);
      if (!_reader) throw py::value_error("I/O operation on a closed slice reader");
      _reader->read(z, out);
    }
    return slice;
  }

  // Slices first..first+count-1 as one (count, y, x) array; the reader's errors for
  // slices outside the volume. Formats that read a block at once do so here.
  py::array readSlices(int first, int count) {
    if (count < 0) throw py::value_error("count must not be negative");
    py::array slab(_dtype, std::vector<py::ssize_t>{count, _info.dimY, _info.dimX});
    void* out = slab.mutable_data();
    {
      py::gil_scoped_release release;
      std::lock_guard<std::mutex> lock(_mutex);
      if (!_reader) throw py::value_error("I/O operation on a closed slice reader");
      if constexpr (std::is_base_of_v<velk::SliceReader, Reader>) {
        _reader->readSlices(first, count, out);
      } else {
        const std::size_t bytes = static_cast<std::size_t>(slab.itemsize()) *
                                  static_cast<std::size_t>(_info.dimX) *
                                  static_cast<std::size_t>(_info.dimY);
        for (int z = 0; z < count; ++z)
          _reader->read(first + z, static_cast<char*>(out) + bytes * static_cast<std::size_t>(z));
      }
    }
    return slab;
  }

  void close() {
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(_mutex);
    _reader.reset();
  }

  bool closed() {
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(_mutex);
    return !_reader;
  }

 private:
  std::mutex _mutex;
  std::unique_ptr<Reader> _reader;
  Info _info;
  py::dtype _dtype;
};

// Iterates (z, slice) over the slices of a reader (any object with len() and read(z)),
// closing it after the last one when asked to (velk.ct_slices, velk.raw_slices,
// velk.volume_slices). Bound as velk._velk.SliceIterator by bindFiles.
struct SliceIterator {
  py::object reader;
  int next = 0;
  bool closeAtEnd = false;

  py::tuple step() {
    if (static_cast<std::size_t>(next) >= py::len(reader)) {
      if (closeAtEnd) reader.attr("close")();
      throw py::stop_iteration();
    }
    const int z = next++;
    return py::make_tuple(z, reader.attr("read")(z));
  }
};

// Binds the members every slice reader has.
template <class Reader>
void bindSliceReader(py::class_<Reader>& reader) {
  reader.def_property_readonly("shape", [](const Reader& r) { return shapeOf(r.info()); })
      .def_property_readonly("ndim", [](const Reader&) { return 3; })
      .def_property_readonly("dtype", &Reader::dtype)
      .def_property_readonly("voxel_size",
                             [](const Reader& r) { return voxelSizeTuple(r.info().voxelSize); })
      .def_property_readonly("closed", &Reader::closed)
      .def("__len__", [](const Reader& r) { return r.info().dimZ; })
      .def("read", &Reader::read, py::arg("z"),
           "read(z) -> (y, x) array: slice z, 0 <= z < len(reader).")
      .def("read_slices", &Reader::readSlices, py::arg("first"), py::arg("count"),
           "read_slices(first, count) -> (count, y, x) array: slices first..first+count-1.")
      .def("close", &Reader::close, "close(): closes the file; later reads raise ValueError.")
      .def("__iter__",
           [](py::object self) {
             return SliceIterator{std::move(self), 0, false};
           })
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](Reader& r, const py::args&) { r.close(); });
}

}  // namespace velk_python

#endif  // VELK_PYTHON_SLICEREADERS_H

// Volume files for Python: whole CT and RAW volumes, CT slice readers and writers, and
// the size of text arrays. Every call uses the throwing file functions of namespace
// velk, so that a bad file raises an exception and never ends the interpreter.
#include <sys/stat.h>

#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <pybind11/eval.h>

#include <velk/FileError.h>
#include <velk/io.h>
#include <velk/load.h>
#include <velk/sliceStream.h>

#include "arrays.h"
#include "bindings.h"
#include "sliceReaders.h"

namespace velk_python {

namespace {

// velk.Volume, a named tuple (voxels, voxel_size): made once when the module is imported
// and kept while the process lives (no destructor may run after the interpreter ends).
PyObject* volumeType = nullptr;

// Calls the Python class with its two fields, so origin and direction take the defaults of its
// __new__. It needs the GIL, and bindFiles must have set volumeType.
py::object volumeOf(py::array voxels, const velk::numeric_array<float, 3>& voxelSize) {
  return py::handle(volumeType)(std::move(voxels), voxelSizeTuple(voxelSize));
}

// `array` as a C-contiguous array of one of the five voxel types in host byte order
// (copied once when it is not one); TypeError for any other dtype.
py::array voxelArray(const py::object& object, const char* what) {
  // ensure() returns an empty object and clears the Python error when the conversion fails, so the
  // failure has to be tested here to become a TypeError.
  py::array array = py::array::ensure(object);
  if (!array) throw py::type_error(std::string(what) + " must be an array");
  py::dtype dtype = array.dtype();
  if (dataTypeOf(dtype) == 0) {
    // The same type in the other byte order is converted, anything else refused.
    const py::dtype native = dtype.attr("newbyteorder")("=");
    // A code that is still 0 in host byte order means that the type itself is unsupported. The
    // message names the caller's dtype, not the converted one.
    if (dataTypeOf(native) == 0)
      throw py::type_error(std::string(what) + " must be " + kVoxelTypeNames + ", not " +
                           nameOf(dtype));
    // astype converts the values, so a voxel of 258 stays 258 while its two bytes change places in
    // memory.
    array = array.attr("astype")(native);
  }
  return contiguous(array);
}

// ---- Whole volumes ------------------------------------------------------------------

template <class T>
velk::AnyImage loadTyped(const std::string& path, velk::VolumeInfo& info) {
  // Wraps the typed loader, whose result converts to AnyImage, so that each voxel type has a
  // function of the one signature that readCT's pointer can hold.
  return velk::loadCT<T>(path, info);
}

// A UserWarning naming the file when its trailer lacked voxel sizes (taken as 1.0),
// attributed to the caller of the Python function that called this one.
void warnOfDefaultSizes(const velk::VolumeInfo& info, const std::string& path) {
  // The callers run this after the file is open and with the GIL held, since a warning may execute
  // Python code.
  if (info.voxelSizeComplete) return;
  const std::string message =
      "File " + path + " lacks voxel sizes in its trailer: 1.0 is taken for the missing ones";
  // C++ functions have no Python frame: level 1 is the Python function that called in, and level 2
  // is its caller. A non-zero result means that the warning filters turned the warning into an
  // exception, which must then be passed on.
  if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 2) != 0) throw py::error_already_set();
}

// The whole CT file; with a dtype, a file of another voxel type is refused (WrongType).
py::object readCT(const py::object& pathObject, const py::object& dtypeObject) {
  const std::string path = pathOf(pathObject);
  // The pointer's type selects the overload that returns an AnyImage, whatever voxel type the file
  // holds. A dtype replaces it with a loader of that one type.
  velk::AnyImage (*load)(const std::string&, velk::VolumeInfo&) = &velk::loadCT;
  if (!dtypeObject.is_none()) {
    const py::dtype dtype = py::dtype::from_args(dtypeObject);
    const int dataType = dataTypeOf(dtype);
    if (dataType == 0)
      throw py::type_error(std::string("CT voxels are ") + kVoxelTypeNames + ", not " +
                           nameOf(dtype));
    // Data type codes start at 1 and the table at 0, so code 1 takes entry 0; code 0 was refused
    // above. The lambda gets a value just to deduce T from it, and its return type is spelled out
    // because a function pointer and nullptr would deduce differently.
    load = velk::visit(kCTVoxelTypes[dataType - 1],
                       [](auto zero) -> velk::AnyImage (*)(const std::string&, velk::VolumeInfo&) {
                         using T = decltype(zero);
                         // The constexpr test keeps loadTyped from being instantiated for a type
                         // that is not a CT voxel.
                         if constexpr (isCTVoxel<T>()) return &loadTyped<T>;
                         return nullptr;
                       });
  }
  std::unique_ptr<velk::AnyImage> image;
  velk::VolumeInfo info;
  {
    py::gil_scoped_release release;
    // The image is put on the heap so that it outlives this block: the file is read without the
    // GIL, and the array is made from it once the GIL is held again.
    image = std::make_unique<velk::AnyImage>(load(path, info));
  }
  // If warnings are configured as errors this throws, and the loaded image is freed by its
  // unique_ptr.
  warnOfDefaultSizes(info, path);
  return std::visit(
      [](const auto& voxels) { return volumeOf(arrayOfImage(voxels), voxels.voxelSize()); },
      *image);
}

template <class T>
void saveCT(const std::string& path, const py::array& array,
            const velk::numeric_array<float, 3>& size) {
  // The array is wrapped while the GIL is held, and the release comes after it. The caller's array
  // object must stay alive until the file is written.
  const velk::ImageC<T> image = borrowedImage<T>(array, "array", size);
  py::gil_scoped_release release;
  velk::saveCT(path, image);
}

// Every argument is converted and checked before saveCT is reached, so a bad array or voxel size
// raises before the file is touched.
void writeCT(const py::object& pathObject, const py::object& voxels,
             const py::object& voxelSizeObject) {
  const std::string path = pathOf(pathObject);
  const py::array array = voxelArray(voxels, "array");
  const auto size = voxelSizeOf(voxelSizeObject);
  // voxelArray let through just the dtypes with a non-zero code, so the index here cannot be
  // negative.
  velk::visit(kCTVoxelTypes[dataTypeOf(array.dtype()) - 1], [&](auto zero) {
    using T = decltype(zero);
    if constexpr (isCTVoxel<T>()) saveCT<T>(path, array, size);
  });
}

// One-byte and two-byte files take different routes. loadRAW8 must be told the number of slices,
// so it is measured first when dim_z is None; the 16-bit loaders take no count, so dim_z is
// applied to their result.
py::object readRaw(const py::object& pathObject, int dimX, int dimY, const py::object& dimZObject,
                   const py::object& dtype, const std::string& byteOrder,
                   const py::object& voxelSizeObject) {
  const std::string path = pathOf(pathObject);
  const RawType raw = rawTypeOf(dtype, byteOrder);
  const auto size = voxelSizeOf(voxelSizeObject);
  const bool measure = dimZObject.is_none();
  const int dimZ = measure ? 0 : dimZObject.cast<int>();
  // 0 is a valid request for no slices and is not the same as None, which takes the count from the
  // file.
  if (dimZ < 0) throw py::value_error("dim_z must be 0 or more");
  if (raw.bytes == 1) {  // int8 is read as uint8 and handed over as int8, in place
    velk::ImageC<unsigned char> image;
    {
      py::gil_scoped_release release;
      // A temporary reader of one byte per voxel is opened just for its slice count and is closed
      // before the file is loaded.
      const int slices = measure ? velk::RAWSliceReader(path, dimX, dimY, 1).info().dimZ : dimZ;
      image = velk::loadRAW8(path, dimX, dimY, slices, size);
    }
    // Giving raw.dtype reinterprets the bytes without changing them: a byte of 200 is 200 as uint8
    // and -56 as int8.
    return volumeOf(arrayOfImage(image, raw.dtype), image.voxelSize());
  }
  py::array voxels;
  // Signed and unsigned voxels need images of different types. Each image is local to its branch,
  // so the array is made there and the sizes are taken from the argument at the end.
  if (!raw.isSigned) {
    velk::ImageC<unsigned short> image;
    {
      py::gil_scoped_release release;
      image = velk::loadRAW16(path, dimX, dimY, raw.swap, size);
    }
    voxels = arrayOfImage(image);
  } else {
    velk::ImageC<short> image;
    {
      py::gil_scoped_release release;
      image = velk::loadRAWS16(path, dimX, dimY, raw.swap, size);
    }
    voxels = arrayOfImage(image);
  }
  // 16-bit files give as many slices as they hold; dim_z asks for the first ones.
  if (!measure) {
    // With 10 slices in the file, a dim_z of 12 raises Truncated, 4 gives the first four and 0
    // gives an empty array.
    if (dimZ > voxels.shape(0))
      throw velk::FileError(velk::FileErrorKind::Truncated,
                            "File " + path + " holds " + std::to_string(voxels.shape(0)) +
                                " slices, not " + std::to_string(dimZ),
                            path, 1);
    // Basic slicing gives a view, so the whole loaded buffer stays in memory as long as the
    // shortened array does.
    voxels = voxels[py::slice(0, dimZ, 1)];
  }
  return volumeOf(voxels, size);
}

void writeRaw(const py::object& pathObject, const py::object& voxels,
              const std::string& byteOrder) {
  const std::string path = pathOf(pathObject);
  py::array array = py::array::ensure(voxels);
  if (!array) throw py::type_error("array must be an array");
  // The file's byte order is `byteOrder`'s; the array's own order is only how its
  // memory holds the voxels, brought to host order first (one copy) when it is another.
  const RawType raw = rawTypeOf(array.dtype().attr("newbyteorder")("="), byteOrder);
  // One-byte dtypes count as native and are not copied here. For wider ones the swap to host order
  // must come before the save, or raw.swap would be applied to bytes already in the other order.
  if (!array.dtype().attr("isnative").cast<bool>()) array = array.attr("astype")(raw.dtype);
  array = contiguous(array);
  const velk::numeric_array<float, 3> size(1.f, 1.f, 1.f);
  if (raw.bytes == 1) {  // uint8 and int8 alike: the bytes as they are
    const auto image = borrowedImage<unsigned char>(array, "array", size);
    py::gil_scoped_release release;
    velk::saveRAW8(path, image);
  } else if (!raw.isSigned) {
    const auto image = borrowedImage<unsigned short>(array, "array", size);
    py::gil_scoped_release release;
    // The library is asked to swap, so the caller's array is passed in host order and needs no
    // swapped copy.
    velk::saveRAW16(path, image, raw.swap);
  } else {
    const auto image = borrowedImage<short>(array, "array", size);
    py::gil_scoped_release release;
    velk::saveRAW16(path, image, raw.swap);
  }
}

// ---- Slices ---------------------------------------------------------------------------

using CTReader = SliceReader<velk::CTSliceReader>;
using RAWReader = SliceReader<velk::RAWSliceReader>;

// The warning is given once, on opening. If it is raised as an error, the unique_ptr closes the
// reader and the Python constructor fails.
std::unique_ptr<CTReader> openCT(const py::object& pathObject) {
  const std::string path = pathOf(pathObject);
  auto reader = std::make_unique<CTReader>(
      [&] { return std::make_unique<velk::CTSliceReader>(path); }, py::none());
  warnOfDefaultSizes(reader->info(), path);
  return reader;
}

// A RAW reader of the compiled signature (path, dim_x, dim_y, dtype, byteorder,
// voxel_size); the Python class checks the arguments.
std::unique_ptr<RAWReader> openRAW(const py::object& pathObject, int dimX, int dimY,
                                   const py::object& dtype, const std::string& byteOrder,
                                   const py::object& voxelSizeObject) {
  const std::string path = pathOf(pathObject);
  const RawType raw = rawTypeOf(dtype, byteOrder);
  const auto size = voxelSizeOf(voxelSizeObject);
  // The sign carries the byte swap: host-order 16-bit voxels give 2, swapped ones -2, and one-byte
  // voxels 1 whatever the byte order. Signedness is not in this number, which is why raw.dtype is
  // handed to the reader too.
  const int voxelBytes = raw.bytes == 1 ? 1 : (raw.swap ? -2 : 2);
  auto reader = std::make_unique<RAWReader>(
      [&] { return std::make_unique<velk::RAWSliceReader>(path, dimX, dimY, voxelBytes); },
      raw.dtype);
  // The library reader's constructor is given no voxel sizes, so they are set before the reader is
  // handed to Python.
  reader->setVoxelSize(size);
  return reader;
}

// A CT file written slice by slice; see the class docstring. Shared by threads as the
// reader is, with the same order of GIL and mutex.
class SliceWriter {
 public:
  // Python objects are read and checked first, with the GIL held; the writer is created last, so a
  // bad argument leaves no file work to undo.
  SliceWriter(const py::object& pathObject, const py::object& dtypeObject,
              const std::vector<long long>& shape, const py::object& voxelSizeObject) {
    const std::string path = pathOf(pathObject);
    const py::dtype dtype = py::dtype::from_args(dtypeObject);
    const int dataType = dataTypeOf(dtype);
    if (dataType == 0)
      throw py::type_error(std::string("CT voxels must be ") + kVoxelTypeNames + ", not " +
                           nameOf(dtype));
    if (shape.size() != 3) throw py::value_error("shape must be (z, y, x)");
    // The dimensions arrive as long long so that 3000000000 is refused here instead of being cut
    // by the casts to int below. Zero is accepted.
    for (long long d : shape)
      if (d < 0 || d > INT_MAX) throw py::value_error("shape has a dimension out of range");
    const auto size = voxelSizeOf(voxelSizeObject);
    py::gil_scoped_release release;
    // The shape is (z, y, x) but the writer takes x, y, z: (40, 256, 512) is passed as 512, 256,
    // 40.
    _writer = std::make_unique<velk::CTSliceWriter>(path, dataType, static_cast<int>(shape[2]),
                                                    static_cast<int>(shape[1]),
                                                    static_cast<int>(shape[0]), size);
    // A copy is kept because close and abort drop the writer, while shape and dtype must still
    // answer afterwards.
    _info = _writer->info();
  }

  // Needs no lock, as _info does not change after the constructor.
  const velk::VolumeInfo& info() const { return _info; }

  // Slices go to the writer in call order, without an index. The checks on dtype and shape use
  // _info alone, so they run before the lock and a refused slice is not counted.
  void write(const py::object& sliceObject) {
    const py::array slice = voxelArray(sliceObject, "slice");
    if (dataTypeOf(slice.dtype()) != _info.dataType)
      throw py::type_error("slice must be " + nameOf(dtypeOf(_info.dataType)) + ", not " +
                           nameOf(slice.dtype()));
    if (slice.ndim() != 2 || slice.shape(0) != _info.dimY || slice.shape(1) != _info.dimX)
      throw py::value_error("slice must have shape (" + std::to_string(_info.dimY) + ", " +
                            std::to_string(_info.dimX) + ")");
    // The pointer is taken while the GIL is held. The local array keeps the memory alive during
    // the write, and being declared before the release it is let go after the GIL is back.
    const void* data = slice.data();
    // The GIL is released before the mutex is taken: a thread waiting for the mutex with the GIL
    // in hand would block the holder from getting the GIL back. On leaving, the mutex is unlocked
    // first.
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(_mutex);
    // Tested under the lock, because another thread may close the writer while this one waits. The
    // exception is a plain C++ object here and becomes a Python error once the GIL is held again.
    if (!_writer) throw py::value_error("I/O operation on a closed CT slice writer");
    _writer->write(data);
    // Reached only when the write did not throw, so a failed slice is not counted.
    ++_written;
  }

  // Finishes the file. On failure the writer is dropped, and its destructor removes the
  // temporary file: `path` stays as it was.
  void close() {
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(_mutex);
    // Moving the writer out marks the object closed before the file is finished, so a second
    // close, or one after a failure, does nothing. The local writer is destroyed while the mutex
    // is still held.
    std::unique_ptr<velk::CTSliceWriter> writer = std::move(_writer);
    if (writer) writer->close();
  }

  // After close or an earlier abort the pointer is already null and this has no effect, so a
  // finished file is left alone.
  void abort() {
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(_mutex);
    _writer.reset();  // the destructor of an unclosed writer aborts it
  }

  // Waits for a write in progress in another thread. The count is kept after close and abort.
  int written() {
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(_mutex);
    return _written;
  }

  bool closed() {
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(_mutex);
    return !_writer;
  }

 private:
  // Guards _writer and _written. Taken in each method that reads or changes them after
  // construction, and with the GIL already released.
  std::mutex _mutex;
  // Null means closed, whether by close, by a failed close or by abort.
  std::unique_ptr<velk::CTSliceWriter> _writer;
  velk::VolumeInfo _info;
  int _written = 0;
};

py::tuple arraySize(const py::object& pathObject) {
  const std::string path = pathOf(pathObject);
  std::pair<int, int> columnsRows;
  try {
    py::gil_scoped_release release;
    // The path string outlives the call, so its c_str() may be used without the GIL.
    columnsRows = velk::io::get_array_size(path.c_str(), 1u << 20);
  } catch (const velk::io::GetArraySize::CannotOpenFile&) {
    // The library's exception does not tell why the file could not be opened, so stat decides: a
    // path it cannot reach raises FileNotFoundError, and one that exists raises velk.FileError
    // with kind "ReadError".
    struct stat status;
    if (stat(path.c_str(), &status) != 0)
      throw velk::FileError(velk::FileErrorKind::NotFound, "File " + path + " not found", path, 1);
    throw velk::FileError(velk::FileErrorKind::ReadError, "Cannot read " + path, path, 1);
  }
  // The library's pair is (columns, rows) and is turned round to match an array's shape: 3 rows of
  // 5 columns come as (5, 3) and are returned as (3, 5).
  return py::make_tuple(columnsRows.second, columnsRows.first);
}

}  // namespace

// The Volume class is made first, since the readers bound after it return instances through
// volumeType.
void bindFiles(py::module_& m) {
  // A 2-tuple (voxels, voxel_size), so that `voxels, voxel_size = velk.read_ct(...)` keeps
  // working, with the geometry as two attributes beside the fields.
  py::dict scope;
  // The dict serves as the global namespace of the Python text below, so namedtuple must be in it
  // before the class statement runs.
  scope["namedtuple"] = py::module_::import("collections").attr("namedtuple");
  // The subclass declares no __slots__, so its instances can hold origin and direction beside the
  // tuple. They are not fields: unpacking and equality ignore them. __reduce__ passes all four
  // values so that pickling and copying keep the geometry, and __module__ lets pickle find the
  // class as velk.Volume.
  py::exec(R"py(
_IDENTITY = ((1.0, 0.0, 0.0), (0.0, 1.0, 0.0), (0.0, 0.0, 1.0))


class Volume(namedtuple("Volume", ("voxels", "voxel_size"))):
    """A volume read from a file: a named tuple (voxels, voxel_size) with its geometry.

    Parameters
    ----------
    voxels : numpy.ndarray, shape (z, y, x)
        The file's voxel type, holding the library's buffer (no copy).
    voxel_size : (float, float, float)
        The (x, y, z) voxel sizes, mm; the attribute spacing holds them in the array's
        axis order (z, y, x), as scipy and skimage take them.
    origin : (float, float, float), optional
        The (x, y, z) position in mm of the centre of voxel (0, 0, 0), in LPS (+x left,
        +y posterior, +z superior), as ITK and DICOM.
    direction : tuple of 3 tuples of 3 floats, optional
        direction[r][c] = component r (LPS) of the unit vector of voxel axis c (0: x,
        the last array axis; 1: y; 2: z); the identity by default.

    See Also
    --------
    read, read_ct, read_raw

    Examples
    --------
    Unpacking gives the two fields; the geometry is kept as two attributes.

    >>> volume = velk.Volume(np.zeros((2, 2, 2), np.uint8), (1.0, 1.0, 2.0))
    >>> voxels, voxel_size = volume
    >>> voxel_size, volume.origin
    ((1.0, 1.0, 2.0), (0.0, 0.0, 0.0))
    >>> volume.spacing
    (2.0, 1.0, 1.0)

    velk.write takes a Volume whole, its geometry with it.

    >>> velk.write("copy.nii", volume)
    >>> velk.read("copy.nii").spacing
    (2.0, 1.0, 1.0)
    """

    def __new__(cls, voxels, voxel_size, origin=(0.0, 0.0, 0.0), direction=_IDENTITY):
        self = super().__new__(cls, voxels, voxel_size)
        self.origin = tuple(float(v) for v in origin)
        self.direction = tuple(tuple(float(v) for v in row) for row in direction)
        return self

    @property
    def spacing(self):
        """The voxel sizes in the array's axis order (z, y, x), as scipy and skimage take them."""
        return tuple(self.voxel_size[::-1])

    def __reduce__(self):
        return (type(self), (self.voxels, self.voxel_size, self.origin, self.direction))

    def __repr__(self):
        return (f"Volume(voxels=<{self.voxels.dtype} array of shape {self.voxels.shape}>, "
                f"voxel_size={self.voxel_size}, origin={self.origin}, direction={self.direction})")


Volume.__module__ = "velk"
)py",
           scope);
  py::object volume = scope["Volume"];
  m.add_object("Volume", volume);
  // add_object took a reference for the module; release() hands the local one to volumeType
  // without lowering the count.
  volumeType = volume.release().ptr();

  m.def("read_ct", &readCT, py::arg("path"), py::arg("dtype") = py::none(),
        R"doc(read_ct(path, dtype=None) -> Volume(voxels, voxel_size)

Compiled part of velk.read_ct; see its docstring.)doc");

  m.def("write_ct", &writeCT, py::arg("path"), py::arg("array"),
        py::arg("voxel_size") = py::make_tuple(1.f, 1.f, 1.f),
        R"doc(write_ct(path, array, voxel_size=(1, 1, 1))

Compiled part of velk.write_ct; see its docstring.)doc");

  m.def(
      "read_raw", &readRaw, py::arg("path"), py::arg("dim_x"), py::arg("dim_y"),
      py::arg("dim_z") = py::none(), py::arg("dtype") = "uint8", py::arg("byteorder") = "=",
      py::arg("voxel_size") = py::make_tuple(1.f, 1.f, 1.f),
      R"doc(read_raw(path, dim_x, dim_y, dim_z=None, dtype='uint8', byteorder='=', voxel_size=(1, 1, 1)) -> Volume

Compiled part of velk.read_raw; see its docstring.)doc");

  m.def("write_raw", &writeRaw, py::arg("path"), py::arg("array"), py::arg("byteorder") = "=",
        R"doc(write_raw(path, array, byteorder='=')

Compiled part of velk.write_raw; see its docstring.)doc");

  py::class_<CTReader> ctReader(m, "CTSliceReader", R"doc(CTSliceReader(path)

Compiled part of velk.CTSliceReader; see its docstring.)doc");
  // The factory's unique_ptr becomes the holder of the Python object, so the reader is destroyed
  // with it.
  ctReader.def(py::init(&openCT), py::arg("path"));
  // The members common to both kinds of reader are bound by one template, so a change there
  // reaches the CT and the RAW class alike.
  bindSliceReader(ctReader);
  py::class_<RAWReader> rawReader(
      m, "RAWSliceReader",
      R"doc(RAWSliceReader(path, dim_x, dim_y, dtype, byteorder, voxel_size)

Compiled part of velk.RAWSliceReader; see its docstring.)doc");
  // No defaults are given here, so the Python class has to pass all six arguments.
  rawReader.def(py::init(&openRAW), py::arg("path"), py::arg("dim_x"), py::arg("dim_y"),
                py::arg("dtype"), py::arg("byteorder"), py::arg("voxel_size"));
  bindSliceReader(rawReader);

  py::class_<SliceIterator>(m, "SliceIterator",
                            "Iterator of (z, slice) over the slices of a volume file.")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &SliceIterator::step);
  // A second name for the same type object, so isinstance gives the same answer with either.
  m.attr("CTSliceIterator") = m.attr("SliceIterator");

  m.def(
      "slices",
      [](py::object reader) {
        // The iterator holds a Python reference, which keeps the reader alive even when the caller
        // has dropped its own.
        return SliceIterator{std::move(reader), 0, true};
      },
      py::arg("reader"),
      R"doc(slices(reader) -> iterator of (z, slice)

Compiled part of velk.raw_slices and velk.volume_slices; see their docstrings.)doc");

  m.def(
      "ct_slices",
      [](const py::object& path) {
        // The reader is made by calling its Python type, as the iterator needs a Python object to
        // hold. This goes through openCT, so missing voxel sizes give the same warning.
        py::object reader = py::type::of<CTReader>()(path);
        return SliceIterator{std::move(reader), 0, true};
      },
      py::arg("path"),
      R"doc(ct_slices(path) -> iterator of (z, slice)

Compiled part of velk.ct_slices; see its docstring.)doc");

  // The lambda of __exit__ returns nothing, hence None in Python, and an exception from the with
  // block goes on to the caller after the abort.
  py::class_<SliceWriter>(m, "CTSliceWriter",
                          R"doc(CTSliceWriter(path, dtype, shape, voxel_size=(1, 1, 1))

Compiled part of velk.CTSliceWriter; see its docstring.)doc")
      .def(py::init<const py::object&, const py::object&, const std::vector<long long>&,
                    const py::object&>(),
           py::arg("path"), py::arg("dtype"), py::arg("shape"),
           py::arg("voxel_size") = py::make_tuple(1.f, 1.f, 1.f))
      .def_property_readonly("shape", [](const SliceWriter& w) { return shapeOf(w.info()); })
      .def_property_readonly("dtype",
                             [](const SliceWriter& w) { return dtypeOf(w.info().dataType); })
      .def_property_readonly("slices_written", &SliceWriter::written)
      .def_property_readonly("closed", &SliceWriter::closed)
      .def("write", &SliceWriter::write, py::arg("slice"),
           "write(slice): writes the next (y, x) slice.")
      .def("close", &SliceWriter::close,
           "close(): writes the voxel sizes and renames the file over the path.")
      .def("abort", &SliceWriter::abort,
           "abort(): removes the temporary file; the path is untouched.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__",
           [](SliceWriter& w, const py::object& type, const py::object&, const py::object&) {
             // The type is None when the block ended normally. After an exception the file is
             // aborted, so an incomplete volume does not replace the one at the path.
             if (type.is_none())
               w.close();
             else
               w.abort();
           });

  m.def("array_size", &arraySize, py::arg("path"),
        R"doc(array_size(path) -> (rows, columns)

Compiled part of velk.array_size; see its docstring.)doc");
}

}  // namespace velk_python

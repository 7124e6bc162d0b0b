/*
 * Turns Python arguments into the plain values velk works with, and velk's results back into numpy
 * arrays and tuples. An argument that fails a check here is refused with a TypeError or ValueError
 * raised through pybind11. The dtype lookups build on one mapping from voxel type to dtype: the
 * reverse lookup searches it, and the CT numbers are positions in a table of voxel types. Opening
 * a volume touches no Python object, whereas the other functions do and need the GIL held.
 */
#include "arrays.h"

#include <climits>
#include <cstdint>

namespace velk_python {

const char* const kVoxelTypeNames = "uint8, uint16, uint32, float32 or float64";

std::unique_ptr<velk::SliceReader> openByName(const std::string& path, int volume, int level) {
  try {
    return velk::openVolume(path, velk::OpenOptions{volume, level});
  } catch (const velk::FileError& error) {
    // The CT opener takes only a path, so falling back with volume 1 or level 2 would silently
    // drop that request; the first error is passed on instead. Volumes -1 and 0 both allow the
    // fallback.
    if (error.kind() != velk::FileErrorKind::UnknownFormat || volume > 0 || level != 0) throw;
  }
  return velk::openCTVolume(path);
}

std::string pathOf(const py::object& path, const char* what) {
  // os.fsencode, as open() does: str paths in the file system's encoding, with
  // surrogateescape (the undecodable bytes of names os.listdir returned).
  py::bytes bytes;
  try {
    bytes = py::module_::import("os").attr("fsencode")(path);
  } catch (py::error_already_set& error) {
    if (error.matches(PyExc_TypeError))
      throw py::type_error(std::string(what) + " must be str, bytes or os.PathLike, not " +
                           py::str(py::type::handle_of(path).attr("__name__")).cast<std::string>());
    // UnicodeError is a subclass of ValueError, so callers that catch ValueError see the same
    // class with a clearer message.
    if (error.matches(PyExc_UnicodeError))
      throw py::value_error(std::string(what) + " cannot be encoded as a file name: " +
                            py::str(error.value()).cast<std::string>());
    throw;
  }
  std::string name = bytes;
  // fsencode lets a NUL through, and a C string ends there: "a\0b" would open the file "a".
  if (name.find('\0') != std::string::npos)
    throw py::value_error(std::string(what) + " has an embedded null byte");
  return name;
}

py::array zeros(const velk::numeric_array<int, 3>& dim, const py::dtype& dtype) {
  // velk counts dimensions x first and numpy's C order puts x last, so dim {4, 3, 2} gives shape
  // (2, 3, 4).
  return py::module_::import("numpy").attr("zeros")(py::make_tuple(dim[2], dim[1], dim[0]), dtype);
}

py::tuple voxelSizeTuple(const velk::numeric_array<float, 3>& size) {
  return py::make_tuple(size[0], size[1], size[2]);
}

py::tuple originTuple(const velk::VolumeGeometry& g) {
  return py::make_tuple(g.origin[0], g.origin[1], g.origin[2]);
}

py::tuple directionTuple(const velk::VolumeGeometry& g) {
  py::list rows;
  for (const auto& row : g.direction) rows.append(py::make_tuple(row[0], row[1], row[2]));
  return py::tuple(rows);
}

velk::numeric_array<float, 3> voxelSizeOf(const py::object& size) {
  const auto refuse = [&] {
    return py::type_error("voxel_size must be three numbers (x, y, z), not " +
                          py::repr(size).cast<std::string>().substr(0, 40));
  };
  // bytes iterate as integers, so without this test b"abc" would pass as the sizes 97, 98 and 99.
  if (py::isinstance<py::str>(size) || py::isinstance<py::bytes>(size) ||
      !py::hasattr(size, "__iter__"))
    throw refuse();
  std::vector<float> values;
  for (const py::handle value : size) {
    const double number = PyFloat_AsDouble(value.ptr());
    // -1.0 is both a valid number and the error signal, so only a pending Python error tells them
    // apart. It is cleared before the TypeError is thrown in its place.
    if (number == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      throw refuse();
    }
    values.push_back(static_cast<float>(number));
  }
  if (values.size() != 3) throw py::value_error("voxel_size must hold three sizes (x, y, z)");
  return {values[0], values[1], values[2]};
}

velk::numeric_array<int, 3> dimensionsOf(const py::array& array, const char* what) {
  if (array.ndim() != 3)
    throw py::value_error(std::string(what) + " must be a 3-D array (z, y, x), not " +
                          std::to_string(array.ndim()) + "-D");
  // Checked before the casts below, which would otherwise narrow a larger dimension to a wrong
  // int.
  for (int axis = 0; axis < 3; ++axis)
    if (array.shape(axis) > INT_MAX)
      throw py::value_error(std::string(what) + " has a dimension over " + std::to_string(INT_MAX));
  return {static_cast<int>(array.shape(2)), static_cast<int>(array.shape(1)),
          static_cast<int>(array.shape(0))};
}

std::string nameOf(const py::dtype& dtype) {
  return py::str(py::handle(dtype)).cast<std::string>();
}

py::dtype dtypeOf(velk::VoxelType type) {
  // visit passes a value of the matching C++ type, and only its type is used.
  return velk::visit(type, [](auto zero) { return py::dtype::of<decltype(zero)>(); });
}

bool voxelTypeOf(const py::dtype& dtype, velk::VoxelType* type) {
  // A dtype in the other byte order equals none of the rows, so it ends in false with *type left
  // unset.
  for (const velk::VoxelTypeFacts& row : velk::kVoxelTypeFacts)
    if (dtype.equal(dtypeOf(row.type))) {
      *type = row.type;
      return true;
    }
  return false;
}

py::dtype dtypeOf(int dataType) {
  if (dataType < 1 || dataType > 5)
    throw py::value_error("unknown voxel type " + std::to_string(dataType));
  // The range check above keeps the index within the table: dataType 4 reads entry 3, float32.
  return dtypeOf(kCTVoxelTypes[dataType - 1]);
}

int dataTypeOf(const py::dtype& dtype) {
  velk::VoxelType type;
  // Goes through the voxel type rather than the dtype, so a voxel type outside the CT table also
  // ends in 0.
  if (!voxelTypeOf(dtype, &type)) return 0;
  for (int dataType = 1; dataType <= 5; ++dataType)
    if (kCTVoxelTypes[dataType - 1] == type) return dataType;
  return 0;
}

namespace {

// True when voxels stored in `byteOrder` must be reversed to reach host order.
bool swapFor(const std::string& byteOrder) {
  // On a little-endian host ">" gives true and "<" false; a big-endian host reverses both.
  const bool little = py::module_::import("sys").attr("byteorder").cast<std::string>() == "little";
  if (byteOrder == "=" || byteOrder == "|" || byteOrder == "native") return false;
  if (byteOrder == "<" || byteOrder == "little") return !little;
  if (byteOrder == ">" || byteOrder == "big") return little;
  throw py::value_error("byteorder must be '=', '<', '>', 'native', 'little' or 'big', not '" +
                        byteOrder + "'");
}

}  // namespace

RawType rawTypeOf(const py::object& dtypeObject, const std::string& byteOrder) {
  const py::dtype dtype = py::dtype::from_args(dtypeObject);
  const char kind = dtype.kind();
  RawType raw;
  raw.bytes = static_cast<int>(dtype.itemsize());
  raw.isSigned = kind == 'i';
  // numpy's bool has kind 'b', so it is refused although it is one byte wide.
  if ((kind != 'u' && kind != 'i') || (raw.bytes != 1 && raw.bytes != 2))
    throw py::type_error("RAW voxels must be uint8, int8, uint16 or int16, not " + nameOf(dtype));
  // Runs for one-byte types too, so that an unknown byteOrder is refused whatever the dtype.
  raw.swap = swapFor(byteOrder);
  const std::string own = dtype.attr("byteorder").cast<std::string>();
  // numpy reports native order as "=" and one-byte types as "|", so an order seen here is the one
  // foreign to the host. On a little-endian host '>u2' with "=" sets swap, with "big" agrees, and
  // with "little" throws.
  if (own == "<" || own == ">") {  // an explicit order in the dtype ('>u2')
    if (byteOrder != "=" && byteOrder != "native" && swapFor(own) != raw.swap)
      throw py::value_error("the byte order of dtype " + nameOf(dtype) +
                            " contradicts byteorder '" + byteOrder + "'");
    raw.swap = swapFor(own);
  }
  // A single byte has no order to reverse, so int8 with "big" ends with swap false.
  raw.swap = raw.swap && raw.bytes == 2;
  raw.dtype = dtype.attr("newbyteorder")("=");
  return raw;
}

velk::Neighborhood neighborhoodOf(const py::object& connectivity) {
  // An integer, numpy's included; bool is refused (True is not a neighbourhood).
  const bool integer = !py::isinstance<py::array>(connectivity) &&
                       !py::isinstance<py::bool_>(connectivity) &&
                       !py::isinstance(connectivity, py::module_::import("numpy").attr("bool_")) &&
                       PyIndex_Check(connectivity.ptr());
  if (integer) {
    const auto value = py::reinterpret_steal<py::object>(PyNumber_Index(connectivity.ptr()));
    if (!value) throw py::error_already_set();
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    // An integer too large for long long is mapped to 0, which reaches the default case and gets
    // the same ValueError as 7 would.
    switch (overflow != 0 ? 0 : number) {
      case 6:
        return velk::N6;
      case 18:
        return velk::N18;
      case 26:
        return velk::N26;
      default:
        throw py::value_error("connectivity must be 6, 18, 26 or a 3 x 3 x 3 array");
    }
  }
  // Nested lists become a boolean array here as well, and a scalar such as True becomes a 0-D one,
  // which the shape test refuses.
  const py::array cells = py::module_::import("numpy").attr("not_equal")(connectivity, 0);
  if (cells.ndim() != 3 || cells.shape(0) != 3 || cells.shape(1) != 3 || cells.shape(2) != 3)
    throw py::value_error("connectivity must be 6, 18, 26 or a 3 x 3 x 3 array");
  // numpy's C order [z][y][x] is the neighbourhood's linear index 9z + 3y + x.
  const auto values = cells.cast<py::array_t<bool, py::array::c_style | py::array::forcecast>>();
  velk::Neighborhood n;
  // Cells are stored as exactly 0 or 1, whatever non-zero value they had. The cell at z 2, y 1, x
  // 0 lands at index 21.
  for (int i = 0; i < 27; ++i) n[i] = values.data()[i] ? 1 : 0;
  return n;
}

py::array contiguous(const py::array& array) {
  // The result then shares its memory with the caller's array, so writing to it changes the
  // caller's voxels; a converted copy does not.
  if (array.flags() & py::array::c_style) return array;
  return py::module_::import("numpy").attr("ascontiguousarray")(array);
}

}  // namespace velk_python

// velk.FileError and the translation of velk::FileError into Python exceptions.
#include <exception>

#include <velk/FileError.h>

#include "bindings.h"

namespace velk_python {

namespace py = pybind11;

namespace {

// velk.FileError, made once when the module is imported and kept while the process lives.
PyObject* fileErrorType = nullptr;

// These strings are what Python code compares with error.kind, so changing one breaks callers. The
// switch has no default, which lets a compiler warn of an enumerator without a case; a value
// outside the enumeration falls through to "Unknown".
const char* kindName(velk::FileErrorKind kind) {
  switch (kind) {
    case velk::FileErrorKind::NotFound:
      return "NotFound";
    case velk::FileErrorKind::ReadError:
      return "ReadError";
    case velk::FileErrorKind::TooShort:
      return "TooShort";
    case velk::FileErrorKind::Truncated:
      return "Truncated";
    case velk::FileErrorKind::WrongType:
      return "WrongType";
    case velk::FileErrorKind::InvalidDimensions:
      return "InvalidDimensions";
    case velk::FileErrorKind::CannotCreate:
      return "CannotCreate";
    case velk::FileErrorKind::WriteError:
      return "WriteError";
    case velk::FileErrorKind::CannotSeek:
      return "CannotSeek";
    case velk::FileErrorKind::BadSlice:
      return "BadSlice";
    case velk::FileErrorKind::OutOfMemory:
      return "OutOfMemory";
    case velk::FileErrorKind::UnknownFormat:
      return "UnknownFormat";
    case velk::FileErrorKind::BadHeader:
      return "BadHeader";
    case velk::FileErrorKind::SeveralSeries:
      return "SeveralSeries";
    case velk::FileErrorKind::MixedSlices:
      return "MixedSlices";
    case velk::FileErrorKind::SliceGap:
      return "SliceGap";
    case velk::FileErrorKind::DuplicateSlice:
      return "DuplicateSlice";
    case velk::FileErrorKind::IrregularSpacing:
      return "IrregularSpacing";
    case velk::FileErrorKind::GantryTilt:
      return "GantryTilt";
    case velk::FileErrorKind::Unsupported:
      return "Unsupported";
  }
  return "Unknown";
}

// Sets the Python error for `error`: FileNotFoundError for a file that cannot be opened,
// MemoryError for a buffer that cannot be allocated, velk.FileError for the rest, each
// with the library's message.
void setFileError(const velk::FileError& error) {
  // The type starts as velk.FileError and two kinds replace it. The comparison further down relies
  // on this to tell whether kind and path are to be set.
  PyObject* type = fileErrorType;
  if (error.kind() == velk::FileErrorKind::NotFound) type = PyExc_FileNotFoundError;
  if (error.kind() == velk::FileErrorKind::OutOfMemory) type = PyExc_MemoryError;
  // The exception is built as an instance first, not just raised from a type and a message, so
  // that attributes can be added before it is set as the current error.
  py::object exception = py::handle(type)(error.what());
  if (type == fileErrorType) {
    exception.attr("kind") = kindName(error.kind());
    exception.attr("path") = error.path();
  }  // (OSError.filename is left unset: str() would then no longer be the message)
  // PyErr_SetObject takes its own references, so the local object may release its own on return.
  PyErr_SetObject(type, exception.ptr());
}

}  // namespace

// The order matters: the type must exist before the translator is registered, since setFileError
// calls it.
void bindErrors(py::module_& m) {
  // The new reference returned here belongs to the static pointer and is not given back. With
  // ValueError as the base, an existing "except ValueError" also catches these errors.
  fileErrorType = PyErr_NewExceptionWithDoc(
      "velk.FileError",
      "A volume or mesh file that cannot be read or written (a ValueError).\n"
      "\n"
      "Too short, truncated, of another voxel type, with dimensions that do not fit, a\n"
      "write that failed. A missing file raises FileNotFoundError instead. The message\n"
      "is the library's.\n"
      "\n"
      "Attributes\n"
      "----------\n"
      "kind : str\n"
      "    The failure: \"Truncated\", \"WrongType\", \"TooShort\", \"ReadError\",\n"
      "    \"InvalidDimensions\", \"CannotCreate\", \"WriteError\", \"CannotSeek\",\n"
      "    \"BadSlice\", \"OutOfMemory\", \"UnknownFormat\", \"BadHeader\"; for DICOM\n"
      "    series \"SeveralSeries\", \"MixedSlices\", \"SliceGap\", \"DuplicateSlice\",\n"
      "    \"IrregularSpacing\", \"GantryTilt\" or \"Unsupported\".\n"
      "path : str\n"
      "    The file's path, \"\" where none.\n"
      "\n"
      "Examples\n"
      "--------\n"
      ">>> with open(\"short.ct\", \"wb\") as f:\n"
      "...     _ = f.write(b\"\\0\\1\")\n"
      ">>> try:\n"
      "...     velk.read_ct(\"short.ct\")\n"
      "... except velk.FileError as error:\n"
      "...     print(error.kind, error.path)\n"
      "TooShort short.ct\n",
      PyExc_ValueError, nullptr);
  // A null result means Python has already set an error; throwing error_already_set carries that
  // error out of the module's initialisation.
  if (fileErrorType == nullptr) throw py::error_already_set();
  // Passing a handle makes add_object take a reference of its own, so the static pointer stays
  // valid even if the module's attribute is deleted.
  m.add_object("FileError", py::handle(fileErrorType));
  // The pending exception is rethrown to find its type. Anything but velk::FileError leaves the
  // lambda again, and pybind11 then offers it to the other translators.
  py::register_exception_translator([](std::exception_ptr pending) {
    try {
      if (pending) std::rethrow_exception(pending);
    } catch (const velk::FileError& error) {
      setFileError(error);
    }
  });
}

}  // namespace velk_python

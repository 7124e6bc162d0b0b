/*
 * Lets a long call running without the GIL report to Python and be stopped by it. progress() hands
 * out a callback to tell(), whose false answer asks the call to stop and leaves the Python
 * exception stored for raise(). The callback holds this object's address, so the object must
 * outlive the call.
 */
#include "progress.h"

#include <utility>

namespace velk_python {

ProgressWatch::ProgressWatch(py::object report) : _report(std::move(report)) {
  py::module_ threading = py::module_::import("threading");
  _mainThread = threading.attr("current_thread")().is(threading.attr("main_thread")());
}

velk::Progress ProgressWatch::progress() {
  if (!_mainThread && _report.is_none()) return {};
  return [this](std::uint64_t done, std::uint64_t total) { return tell(done, total); };
}

void ProgressWatch::raise() {
  PyErr_Restore(_type.release().ptr(), _value.release().ptr(), _trace.release().ptr());
  throw py::error_already_set();
}

bool ProgressWatch::tell(std::uint64_t done, std::uint64_t total) {
  const auto now = std::chrono::steady_clock::now();
  // Tested before taking the GIL, so skipped reports never wait for it.
  if (done < total && now - _last < std::chrono::milliseconds(20)) return true;
  _last = now;
  py::gil_scoped_acquire gil;
  bool stop = _mainThread && PyErr_CheckSignals() != 0;
  if (!stop && !_report.is_none()) {
    PyObject* result =
        PyObject_CallFunction(_report.ptr(), "KK", static_cast<unsigned long long>(done),
                              static_cast<unsigned long long>(total));
    stop = result == nullptr;
    Py_XDECREF(result);
  }
  if (!stop) return true;
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  // Moves the pending error out of the interpreter before the GIL is released again.
  PyErr_Fetch(&type, &value, &trace);
  _type = py::reinterpret_steal<py::object>(type);
  _value = py::reinterpret_steal<py::object>(value);
  _trace = py::reinterpret_steal<py::object>(trace);
  return false;
}

}  // namespace velk_python

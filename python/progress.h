// What a long file call tells Python as it goes: the slices done, to a Python callable,
// and Ctrl-C (or another signal whose handler raises), which stops the call.
#ifndef VELK_PYTHON_PROGRESS_H
#define VELK_PYTHON_PROGRESS_H

#include <pybind11/pybind11.h>

#include <chrono>
#include <cstdint>

#include <velk/progress.h>

namespace velk_python {

namespace py = pybind11;

// A velk::Progress for a call made with the GIL released. At most every 20 ms (and at the
// last slice) it takes the GIL back for a moment, runs the signal handlers when on the
// main thread (where Python runs them) and calls `report(done, total)` when it is not
// None. A handler's or report's exception stops the call and is kept for raise().
class ProgressWatch {
 public:
  explicit ProgressWatch(py::object report);

  // The velk::Progress to give the call; empty when there is nothing to ask.
  velk::Progress progress();
  // Raises the exception that stopped the call; call with the GIL held.
  [[noreturn]] void raise();

 private:
  bool tell(std::uint64_t done, std::uint64_t total);

  py::object _report;
  bool _mainThread;
  std::chrono::steady_clock::time_point _last{};
  py::object _type, _value, _trace;
};

}  // namespace velk_python

#endif  // VELK_PYTHON_PROGRESS_H

/*
 * Builds each failure as a FileError with formatted text, path and exit status, and, where errors
 * must not leave a plain function, prints one line to standard error and ends the process.
 */
#include "internal/core/errors.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

namespace velk {
namespace internal {

void fail(FileErrorKind kind, const std::string& path, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // Measuring the length uses up args, so the second pass needs its own copy.
  va_copy(again, args);
  int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  // A 5-character message gets 6 bytes; a negative length, a formatting error, leaves only the
  // terminator.
  std::vector<char> text(static_cast<std::size_t>(length < 0 ? 0 : length) + 1);
  std::vsnprintf(text.data(), text.size(), format, again);
  va_end(again);
  int status = kind == FileErrorKind::WrongType ? kWrongTypeStatus : kFatalStatus;
  throw FileError(kind, text.data(), path, status);
}

void failAllocation() {
  fail(FileErrorKind::OutOfMemory, "", "Memory allocation failed");
}

void exitWith(const FileError& error) {
  // The plain readers have always reported a file they cannot read as not found.
  if (error.kind() == FileErrorKind::ReadError && !error.path().empty())
    std::fprintf(stderr, "File %s not found\n", error.path().c_str());
  else
    std::fprintf(stderr, "%s\n", error.what());
  std::exit(error.status());
}

void exitOnUnexpected() noexcept {
  // Works only while an exception is being handled: otherwise current is null and the process
  // exits without a message.
  std::exception_ptr current = std::current_exception();
  try {
    if (current) std::rethrow_exception(current);
  } catch (const std::bad_alloc&) {
    std::fputs("Memory allocation failed\n", stderr);
  } catch (const std::exception& other) {
    std::fprintf(stderr, "%s\n", other.what());
  } catch (...) {
    std::fputs("Unknown error\n", stderr);
  }
  std::exit(kFatalStatus);
}

}  // namespace internal
}  // namespace velk

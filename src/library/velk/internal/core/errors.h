// How the file code reports failures: the internal layer throws velk::FileError, the
// plain (FILE*-style) entry points turn it back into a message on standard error and
// an exit status, in one place.
#ifndef VELK_INTERNAL_ERRORS_H
#define VELK_INTERNAL_ERRORS_H

#include <new>
#include <string>

#include <velk/FileError.h>

namespace velk {
namespace internal {

// Status of every fatal condition of the plain functions but the wrong CT data type.
constexpr int kFatalStatus = 1;
// exit(-1) of the wrong CT data type, as the shell sees it.
constexpr int kWrongTypeStatus = 255;

// Throws FileError(kind) with the printf-formatted message, `path` ("" for none) and
// the status of `kind` (255 for WrongType, 1 otherwise).
[[noreturn]] void fail(FileErrorKind kind, const std::string& path, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The plain functions' message for a buffer that cannot be allocated.
[[noreturn]] void failAllocation();

// Prints the plain form of `error` ("File %s not found\n" for a read error, the
// message otherwise) to standard error and ends the process with its status.
[[noreturn]] void exitWith(const FileError& error);
// Ends the process as the plain functions do for anything else thrown through them:
// "Memory allocation failed\n" for std::bad_alloc, the exception's text otherwise.
[[noreturn]] void exitOnUnexpected() noexcept;

// Whether std::bad_alloc leaves a plain function (the new[] readers document it).
enum class BadAlloc { Exit, Propagate };

// Runs `body`, the work of a plain function; any error ends the process as above, so
// that no exception leaves the function (but std::bad_alloc under Propagate).
template <BadAlloc policy = BadAlloc::Exit, class Body>
auto plainCall(Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const FileError& error) {
    exitWith(error);
  } catch (const std::bad_alloc&) {
    if (policy == BadAlloc::Propagate) throw;
    exitOnUnexpected();
  } catch (...) {
    exitOnUnexpected();
  }
}

// Runs `body`, the work of a throwing function, reporting std::bad_alloc as
// FileError(OutOfMemory) so that callers catch one type.
template <class Body>
auto throwingCall(Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    failAllocation();
  }
}

}  // namespace internal
}  // namespace velk

#endif  // VELK_INTERNAL_ERRORS_H

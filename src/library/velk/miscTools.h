/// \file
/// Small tools: printf-style formatting into a library-owned buffer.
#ifndef VELK_MISCTOOLS_H
#define VELK_MISCTOOLS_H

#include <velk/ImageC.h>
#include <velk/export.h>

namespace velk {

/// Formats like printf into one 1024-character buffer that the library owns and
/// returns it; every call returns the same pointer. Text longer than 1023 characters is
/// cut to its first 1023. When the format cannot be carried out (an encoding error,
/// such as a %ls argument that is no valid wide-character text), the text is empty.
/// The buffer is created on the first call (std::bad_alloc propagates if it cannot be)
/// and never released.
///
/// The next call, from any thread, overwrites the text: a caller that keeps it copies
/// it first (std::string text = mySprintf(...)). Calls must not overlap: callers on
/// several threads serialise them with a lock of their own and hold it until they
/// have copied or used the text.
VELK_API char* mySprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace velk

#endif  // VELK_MISCTOOLS_H

/*
 * Defines the constructor and destructor of the exception carrying kind, path and status beside
 * its message.
 */
#include <velk/FileError.h>

namespace velk {

FileError::FileError(FileErrorKind kind, const std::string& message, const std::string& path,
                     int status)
    : std::runtime_error(message), _kind(kind), _path(path), _status(status) {}

FileError::~FileError() = default;

}  // namespace velk

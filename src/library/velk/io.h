/// \file
/// Size (columns and rows) of a two-dimensional array stored in a text file.
///
/// A row is the text up to a newline character: the row count is the number of newlines
/// in the file, so empty lines are rows and text after the last newline is not. Only
/// the first row is split into fields, at single space characters (tabs and carriage
/// returns belong to the fields): an empty first row has 0 fields, otherwise it has
/// (number of spaces) + 1, less 1 when it ends with a space. A file without any newline
/// has 0 columns and 0 rows. Values are never parsed or checked.
#ifndef VELK_IO_H
#define VELK_IO_H

#include <exception>
#include <utility>
#include <vector>

#include <velk/export.h>

namespace velk {
namespace io {

/// Function object that counts the rows and first-row columns of text files. One object
/// may count any number of files, one at a time; it keeps no file open between calls.
class VELK_API GetArraySize {
 public:
  /// Thrown when a file cannot be opened or read. It holds no data and what() is the
  /// text of std::exception itself; the caller knows the path it asked for (errno is
  /// not kept: later calls may change it).
  class VELK_API CannotOpenFile : public std::exception {};

  /// `lineBufferSize` sizes the read buffer in bytes (at least 1 MiB is used); it has
  /// no effect on the counts. The counts are 0 until the first successful call.
  explicit GetArraySize(unsigned lineBufferSize);

  /// Counts the file at `path` and stores the result in rowCount and columnCount.
  /// Throws CannotOpenFile when the file cannot be opened or a read fails (a directory,
  /// an I/O error); the counts of the previous call are then kept. Counts above
  /// INT_MAX do not fit and wrap.
  ///
  /// Only files that end can be counted: the call reads until the end of the file, so
  /// on an endless one (/dev/zero, /dev/urandom) it never returns, and on a terminal
  /// or a pipe it waits for its writer to close it. Opening a FIFO that no process
  /// has open for writing blocks in open() until one does.
  void operator()(const char* path);

  int rowCount = 0;     ///< rows found by the last successful call
  int columnCount = 0;  ///< fields of the first row found by the last successful call

 private:
  std::vector<char> _buffer;  ///< one block of the file
};

/// Counts the file at `path` with a GetArraySize(lineBufferSize) and returns
/// (columnCount, rowCount). Throws GetArraySize::CannotOpenFile as the call operator.
VELK_API std::pair<int, int> get_array_size(const char* path, unsigned lineBufferSize);

}  // namespace io
}  // namespace velk

#endif  // VELK_IO_H

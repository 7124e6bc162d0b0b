// Opening, measuring and replacing files for the volume file code. Failures throw
// velk::FileError with the plain functions' messages.
#ifndef VELK_INTERNAL_FILES_H
#define VELK_INTERNAL_FILES_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace velk {
namespace internal {

// Owns a FILE*: closes it on destruction unless released or closed before.
class FileGuard {
 public:
  explicit FileGuard(FILE* file = nullptr) : _file(file) {}
  FileGuard(FileGuard&& other) noexcept : _file(other.release()) {}
  FileGuard& operator=(FileGuard&& other) noexcept;
  FileGuard(const FileGuard&) = delete;
  FileGuard& operator=(const FileGuard&) = delete;
  ~FileGuard();

  FILE* get() const { return _file; }
  FILE* release();
  // Closes the stream; true when the close succeeded.
  bool close();

 private:
  FILE* _file;
};

// The file `path` opened for reading ("rb"). NotFound "File %s not found" when it
// cannot be opened; ReadError when it names a directory (which open() opens but nothing
// can read); CannotSeek "Cannot measure the size of %s" for a FIFO, which is never
// waited on for a writer.
FILE* openForReading(const char* path);
// fopen(path, "wb"), or CannotCreate "Cannot open %s".
FILE* openForWriting(const char* path);

// Measures a stream's size by seeking to its end and back to byte 0.
// False when the stream cannot seek or tell.
bool measureSize(FILE* file, std::uint64_t* size);
// A name for an open stream in messages: the file it reads ("pipe:[…]" for a pipe)
// or "descriptor N".
std::string streamName(FILE* file);

// Throws ReadError naming `path` and the system's reason `error` (an errno value).
[[noreturn]] void failRead(const std::string& path, int error);
// Throws WriteError naming `path` and the system's reason `error`.
[[noreturn]] void failWrite(const std::string& path, int error);

// A new file that replaces `path` only when all of it was written: it is written under
// a temporary name in the same folder and renamed over `path` by commit(). Without a
// successful commit the temporary file is removed and `path` is untouched.
//
// The new file keeps what it can of the old one's identity: its mode, and its owner and
// group where the process may set them (mode 0666 less the umask for a new file). A
// symbolic link is followed, so that the file it points to is replaced and the link
// stays. Hard links are not kept: the old file's other names keep the old content.
class ReplacementPair;

class ReplacingFile {
 public:
  // CannotCreate when `path` (or the file its links point to) exists but is not a
  // regular file (a device, a folder), when a link cannot be followed, or when the
  // temporary file cannot be created. With `readable` the stream is opened
  // for update ("r+b"), so that what was written can be read back and rewritten (a
  // positioning call between reading and writing, as for every update stream).
  // With `pair`, commit() keeps the complete temporary file for the pair to move into
  // place (ReplacementPair::commit) instead of renaming it.
  explicit ReplacingFile(const std::string& path, bool readable = false,
                         ReplacementPair* pair = nullptr);
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;
  ~ReplacingFile() { discard(); }

  FILE* get() const { return _file; }
  const std::string& path() const { return _path; }
  // Asks the file system for the blocks of a file of `bytes` bytes before they are
  // written, where it can (its size stays what is written): a file whose blocks wait
  // for allocation is allocated and written back when it is renamed over an old one,
  // which made the rename cost as much as the write (bench/nifti_bench.py). Nothing
  // fails when the file system cannot.
  void reserve(std::uint64_t bytes) noexcept;
  // Flushes and closes the stream, checking its error state, then renames; WriteError
  // naming `path` when any of it fails (the temporary file is then removed).
  void commit();
  // Closes and removes the temporary file, if still there.
  void discard() noexcept;

 private:
  std::string _path;    // as the caller named it, for messages
  std::string _target;  // what the rename replaces: `path` with its links followed
  std::string _temporary;
  FILE* _file = nullptr;
  ReplacementPair* _pair = nullptr;
};

// A data file and the header that names it, replaced together, so that a failure leaves
// the old pair exactly as it was. The data file's ReplacingFile, made with the pair,
// leaves its complete temporary file here; commit() then moves it over the old data
// file, keeping the old one under a temporary name of its own (a hard link, or the old
// file moved there where links cannot be made), commits the header's ReplacingFile, and
// puts the old data file back (or removes the new one) when the header cannot be put in
// place. The header goes last, so that the old header never names new data.
class ReplacementPair {
 public:
  ReplacementPair() = default;
  ReplacementPair(const ReplacementPair&) = delete;
  ReplacementPair& operator=(const ReplacementPair&) = delete;
  // Removes a data file's temporary file not moved into place.
  ~ReplacementPair();

  // Takes the complete temporary file `temporary` that is to replace `target` (named
  // `path` in messages); ReplacingFile::commit calls it.
  void keep(std::string temporary, std::string target, std::string path);
  // Replaces the data file kept, then `header`. WriteError naming the file that failed
  // (the header's temporary file removed, the old pair as it was).
  void commit(ReplacingFile& header);

 private:
  std::string _temporary, _target, _path;
};

}  // namespace internal
}  // namespace velk

#endif  // VELK_INTERNAL_FILES_H

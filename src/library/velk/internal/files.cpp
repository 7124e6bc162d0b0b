/*
 * Opens, measures and names stdio streams, reporting failures through fail with a kind, the path
 * and a message. It also replaces a file in one step: the ReplacingFile constructor creates a
 * temporary beside the target, the caller fills it through _file, and commit flushes, closes and
 * renames it over the target. Until that rename the target keeps its old content.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "errors.h"

namespace velk {
namespace internal {

FileGuard& FileGuard::operator=(FileGuard&& other) noexcept {
  if (this != &other) {
    close();
    _file = other.release();
  }
  return *this;
}

FileGuard::~FileGuard() {
  close();
}

FILE* FileGuard::release() {
  FILE* file = _file;
  _file = nullptr;
  return file;
}

bool FileGuard::close() {
  if (_file == nullptr) return true;
  bool ok = std::fclose(_file) == 0;
  // fclose ends the stream even when it reports an error, so the pointer is dropped either way and
  // a second close() does nothing.
  _file = nullptr;
  return ok;
}

void failRead(const std::string& path, int error) {
  fail(FileErrorKind::ReadError, path, "Cannot read %s: %s", path.c_str(), std::strerror(error));
}

void failWrite(const std::string& path, int error) {
  fail(FileErrorKind::WriteError, path, "Cannot write %s: %s", path.c_str(), std::strerror(error));
}

FILE* openForReading(const char* path) {
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) fail(FileErrorKind::NotFound, path, "File %s not found", path);
  // On Linux fopen with "rb" succeeds on a directory and only a later read fails, so directories
  // are refused here.
  struct stat status;
  if (fstat(fileno(file), &status) == 0 && S_ISDIR(status.st_mode)) {
    std::fclose(file);
    failRead(path, EISDIR);
  }
  return file;
}

FILE* openForWriting(const char* path) {
  FILE* file = std::fopen(path, "wb");
  if (file == nullptr) fail(FileErrorKind::CannotCreate, path, "Cannot open %s", path);
  return file;
}

bool measureSize(FILE* file, std::uint64_t* size) {
  if (fseeko(file, 0, SEEK_END) != 0) return false;
  off_t end = ftello(file);
  if (end < 0 || fseeko(file, 0, SEEK_SET) != 0) return false;
  *size = static_cast<std::uint64_t>(end);
  return true;
}

std::string streamName(FILE* file) {
  int descriptor = fileno(file);
  std::string link = "/proc/self/fd/" + std::to_string(descriptor);
  char target[4096];
  ssize_t length = readlink(link.c_str(), target, sizeof target);
  // readlink adds no terminator and cuts a long target silently, so a length that fills the buffer
  // counts as unknown.
  if (length > 0 && static_cast<std::size_t>(length) < sizeof target)
    return std::string(target, static_cast<std::size_t>(length));
  return "descriptor " + std::to_string(descriptor);
}

namespace {

// Creates a file of a fresh name `path`.velk-<pid>-<n> (mode 0666 less the umask).
int createTemporary(const std::string& path, bool readable, std::string* name) {
  static std::atomic<unsigned long> serial{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    unsigned long n = serial.fetch_add(1) ^ static_cast<unsigned long>(now.tv_nsec);
    *name = path + ".velk-" + std::to_string(getpid()) + "-" + std::to_string(n);
    int descriptor =
        open(name->c_str(), (readable ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // O_EXCL makes a taken name fail with EEXIST, the one error worth another name; others return
    // at once.
    if (descriptor >= 0 || errno != EEXIST) return descriptor;
  }
  return -1;
}

}  // namespace

ReplacingFile::ReplacingFile(const std::string& path, bool readable) : _path(path) {
  struct stat status;
  // A missing target passes because stat fails; renaming over a device or FIFO would replace the
  // node itself.
  if (stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
    fail(FileErrorKind::CannotCreate, path, "Cannot replace %s: not a regular file", path.c_str());
  int descriptor = createTemporary(path, readable, &_temporary);
  if (descriptor >= 0) {
    _file = fdopen(descriptor, readable ? "r+b" : "wb");
    if (_file == nullptr) close(descriptor);
  }
  if (_file == nullptr) {
    int error = errno;
    // The destructor does not run for a constructor that throws, so the temporary is removed here.
    if (descriptor >= 0) unlink(_temporary.c_str());
    _temporary.clear();
    fail(FileErrorKind::CannotCreate, path, "Cannot open %s: %s", path.c_str(),
         std::strerror(error));
  }
}

void ReplacingFile::commit() {
  int error = 0;
  bool ok = std::fflush(_file) == 0 && std::ferror(_file) == 0;
  if (!ok) error = errno != 0 ? errno : EIO;
  FILE* file = _file;
  // Cleared before fclose so that discard() cannot close the stream twice.
  _file = nullptr;
  if (std::fclose(file) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && std::rename(_temporary.c_str(), _path.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    // The error was saved earlier because the calls in discard() may change errno.
    discard();
    failWrite(_path, error);
  }
  // The empty name tells a later discard() that nothing is left to unlink.
  _temporary.clear();
}

void ReplacingFile::discard() noexcept {
  if (_file != nullptr) {
    std::fclose(_file);
    _file = nullptr;
  }
  if (!_temporary.empty()) {
    unlink(_temporary.c_str());
    _temporary.clear();
  }
}

}  // namespace internal
}  // namespace velk

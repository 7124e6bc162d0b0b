#include "internal/core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "internal/core/errors.h"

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
  // Opened without blocking, so that a FIFO is refused rather than waited on in open().
  const int descriptor = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) fail(FileErrorKind::NotFound, path, "File %s not found", path);
  struct stat status;
  const int flags = fcntl(descriptor, F_GETFL);
  const bool known = fstat(descriptor, &status) == 0;
  const int error = known && S_ISDIR(status.st_mode) ? EISDIR : 0;
  if (known && S_ISFIFO(status.st_mode)) {
    ::close(descriptor);
    fail(FileErrorKind::CannotSeek, path, "Cannot measure the size of %s", path);
  }
  FILE* file = error == 0 && flags >= 0 && fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) == 0
                   ? fdopen(descriptor, "rb")
                   : nullptr;
  if (file == nullptr) {
    const int reason = error != 0 ? error : errno;
    ::close(descriptor);
    failRead(path, reason);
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
  if (length > 0 && static_cast<std::size_t>(length) < sizeof target)
    return std::string(target, static_cast<std::size_t>(length));
  return "descriptor " + std::to_string(descriptor);
}

namespace {

// Symbolic links followed at most, as the system's own limit for a path.
constexpr int kMaxLinks = 40;

// The file that a save to `path` replaces: `path`, or where its chain of symbolic links
// ends (a file that need not exist yet). False with errno set when a link cannot be
// read or the chain is longer than kMaxLinks.
bool resolveLinks(const std::string& path, std::string* target) {
  std::string current = path;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat status;
    if (lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
      *target = current;
      return true;
    }
    char link[4096];
    const ssize_t length = readlink(current.c_str(), link, sizeof link);
    if (length < 0) return false;
    if (static_cast<std::size_t>(length) == sizeof link) {
      errno = ENAMETOOLONG;
      return false;
    }
    const std::string next(link, static_cast<std::size_t>(length));
    const std::size_t slash = current.rfind('/');
    current =
        next[0] == '/' || slash == std::string::npos ? next : current.substr(0, slash + 1) + next;
  }
  errno = ELOOP;
  return false;
}

// `name` cut to at most `bytes` bytes, not inside a UTF-8 character.
std::string cutName(const std::string& name, std::size_t bytes) {
  if (name.size() <= bytes) return name;
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

// Creates a file of a fresh name <stem>.velk-<pid>-<n> beside `target`, with `mode` less
// the umask. The stem is the target's name, cut so that the whole name stays within the
// folder's limit on name length: a target of the longest name allowed can be saved.
int createTemporary(const std::string& target, bool readable, mode_t mode, std::string* name) {
  static std::atomic<unsigned long> serial{0};
  const std::size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  const long limit = pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  const std::size_t nameMax = limit > 0 ? static_cast<std::size_t>(limit) : 255;
  for (int attempt = 0; attempt < 100; ++attempt) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    unsigned long n = serial.fetch_add(1) ^ static_cast<unsigned long>(now.tv_nsec);
    const std::string suffix = ".velk-" + std::to_string(getpid()) + "-" + std::to_string(n);
    const std::size_t room = nameMax > suffix.size() ? nameMax - suffix.size() : 0;
    *name = folder + cutName(base, room) + suffix;
    int descriptor =
        open(name->c_str(), (readable ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (descriptor >= 0 || errno != EEXIST) return descriptor;
  }
  return -1;
}

// Gives a new file the owner, group and mode of the file it replaces, as far as the
// process may: a user who does not own the old file may still set the group, or
// neither (the new file then stays the process's, with the old mode).
void copyIdentity(int descriptor, const struct stat& old) {
  if (old.st_uid != geteuid() || old.st_gid != getegid()) {
    if (fchown(descriptor, old.st_uid, old.st_gid) != 0 && old.st_gid != getegid())
      (void)!fchown(descriptor, static_cast<uid_t>(-1), old.st_gid);
  }
  // After fchown, which clears the set-user-ID and set-group-ID bits.
  (void)!fchmod(descriptor, old.st_mode & 07777);
}

}  // namespace

ReplacingFile::ReplacingFile(const std::string& path, bool readable, ReplacementPair* pair)
    : _path(path), _pair(pair) {
  int descriptor = -1;
  if (resolveLinks(path, &_target)) {
    struct stat status;
    const bool exists = stat(_target.c_str(), &status) == 0;
    if (exists && !S_ISREG(status.st_mode))
      fail(FileErrorKind::CannotCreate, path, "Cannot replace %s: not a regular file",
           path.c_str());
    // Private until it has the old file's mode; a new file gets what open() gives.
    descriptor = createTemporary(_target, readable, exists ? 0600 : 0666, &_temporary);
    if (descriptor >= 0 && exists) copyIdentity(descriptor, status);
  }
  if (descriptor >= 0) {
    _file = fdopen(descriptor, readable ? "r+b" : "wb");
    if (_file == nullptr) close(descriptor);
  }
  if (_file == nullptr) {
    int error = errno;
    if (descriptor >= 0) unlink(_temporary.c_str());
    _temporary.clear();
    fail(FileErrorKind::CannotCreate, path, "Cannot open %s: %s", path.c_str(),
         std::strerror(error));
  }
}

void ReplacingFile::reserve(std::uint64_t bytes) noexcept {
#ifdef FALLOC_FL_KEEP_SIZE
  if (_file != nullptr && bytes > 0 && bytes <= std::uint64_t(INT64_MAX))
    (void)fallocate(fileno(_file), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes));
#else
  (void)bytes;
#endif
}

void ReplacingFile::commit() {
  int error = 0;
  bool ok = std::fflush(_file) == 0 && std::ferror(_file) == 0;
  if (!ok) error = errno != 0 ? errno : EIO;
  FILE* file = _file;
  _file = nullptr;
  if (std::fclose(file) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && _pair != nullptr) {
    _pair->keep(std::move(_temporary), _target, _path);
    _temporary.clear();
    return;
  }
  if (ok && std::rename(_temporary.c_str(), _target.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    discard();
    failWrite(_path, error);
  }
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

ReplacementPair::~ReplacementPair() {
  if (!_temporary.empty()) unlink(_temporary.c_str());
}

void ReplacementPair::keep(std::string temporary, std::string target, std::string path) {
  if (!_temporary.empty()) unlink(_temporary.c_str());
  _temporary = std::move(temporary);
  _target = std::move(target);
  _path = std::move(path);
}

void ReplacementPair::commit(ReplacingFile& header) {
  // The old data file, kept under a fresh name of its own.
  std::string old;
  struct stat status;
  const bool moving = !_temporary.empty();
  if (moving && lstat(_target.c_str(), &status) == 0) {
    const int descriptor = createTemporary(_target, false, 0600, &old);
    bool kept = descriptor >= 0;
    if (kept) {
      close(descriptor);
      kept = unlink(old.c_str()) == 0 && (link(_target.c_str(), old.c_str()) == 0 ||
                                          std::rename(_target.c_str(), old.c_str()) == 0);
    }
    if (!kept) {
      const int error = errno;
      if (descriptor >= 0) unlink(old.c_str());
      header.discard();
      failWrite(_path, error);
    }
  }
  // Puts the old data file back: a rename onto its own hard link does nothing, hence
  // the unlink after it.
  const auto restore = [&] {
    if (!moving) return;
    if (old.empty()) {
      unlink(_target.c_str());
      return;
    }
    (void)!std::rename(old.c_str(), _target.c_str());
    unlink(old.c_str());
  };
  if (moving) {
    if (std::rename(_temporary.c_str(), _target.c_str()) != 0) {
      const int error = errno;
      if (!old.empty()) {
        (void)!std::rename(old.c_str(), _target.c_str());
        unlink(old.c_str());
      }
      header.discard();
      failWrite(_path, error);
    }
    _temporary.clear();
  }
  try {
    header.commit();
  } catch (...) {
    restore();
    throw;
  }
  if (!old.empty()) unlink(old.c_str());
}

}  // namespace internal
}  // namespace velk

// Output files of the example programs, checked before the work: a program that
// cannot write what it was asked to write says so before it reads and computes,
// rather than after (or, where the library cannot tell, not at all).
#ifndef VELK_EXAMPLES_OUTPUTS_H
#define VELK_EXAMPLES_OUTPUTS_H

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace velk_example {

// Whether `path` names an existing file, which writing it replaces.
inline bool exists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

// Ends the program with status 1 and a message on standard error when `path` cannot
// be created or replaced: its folder is missing or not writable, it is a folder or a
// file that cannot be written, or it is the file `input` itself.
inline void requireWritable(const char* program, const std::string& path,
                            const std::string& input) {
  namespace fs = std::filesystem;
  std::error_code error;
  const char* problem = nullptr;
  if (fs::is_directory(path, error)) {
    problem = "it is a folder";
  } else if (exists(path)) {
    if (!input.empty() && fs::equivalent(path, input, error))
      problem = "it is the input file";
    else if (::access(path.c_str(), W_OK) != 0)
      problem = "the file is not writable";
  } else {
    fs::path folder = fs::path(path).parent_path();
    if (folder.empty()) folder = ".";
    if (!fs::is_directory(folder, error))
      problem = "its folder does not exist";
    else if (::access(folder.c_str(), W_OK | X_OK) != 0)
      problem = "its folder is not writable";
  }
  if (problem == nullptr) return;
  std::fprintf(stderr, "%s: cannot write %s: %s\n", program, path.c_str(), problem);
  std::exit(1);
}

// " (replacing the file there)" when `existed`, for the line that names an output.
inline const char* replacedNote(bool existed) {
  return existed ? " (replacing the file there)" : "";
}

}  // namespace velk_example

#endif  // VELK_EXAMPLES_OUTPUTS_H

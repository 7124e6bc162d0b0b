// Command-line reading shared by the example programs: options with values, numbers,
// --help, and a usage error that ends the program with status 2.
#ifndef VELK_EXAMPLES_ARGUMENTS_H
#define VELK_EXAMPLES_ARGUMENTS_H

#include <cstdio>
#include <cstdlib>
#include <string>

namespace velk_example {

// Prints "program: message", then the usage text, to standard error and ends the
// program with status 2.
[[noreturn]] inline void usageError(const char* program, const char* usage,
                                    const std::string& message) {
  std::fprintf(stderr, "%s: %s\n%s", program, message.c_str(), usage);
  std::exit(2);
}

class Arguments {
 public:
  // `usage` is printed for --help (then the program ends with status 0) and after
  // every usage error.
  Arguments(const char* program, const char* usage, int argc, char** argv)
      : _program(program), _usage(usage), _argc(argc), _argv(argv) {}

  // Steps to the next argument; false after the last one.
  bool next() {
    if (++_at >= _argc) return false;
    _current = _argv[_at];
    if (_current == "--help") {
      std::fputs(_usage, stdout);
      std::exit(0);
    }
    return true;
  }
  const std::string& current() const { return _current; }
  bool isOption() const { return _current.size() > 1 && _current[0] == '-'; }

  // The next argument, as a value of the current option.
  const char* value() {
    if (_at + 1 >= _argc) error(_current + " needs a value");
    return _argv[++_at];
  }
  double number() {
    const char* text = value();
    char* end = nullptr;
    double n = std::strtod(text, &end);
    if (end == text || *end != '\0') error(std::string("not a number: ") + text);
    return n;
  }
  // A whole number from `low` to `high`.
  int integer(int low, int high) {
    double n = number();
    if (n != static_cast<int>(n) || n < low || n > high)
      error(_current + " takes a whole number from " + std::to_string(low) + " to " +
            std::to_string(high));
    return static_cast<int>(n);
  }

  [[noreturn]] void error(const std::string& message) const {
    usageError(_program, _usage, message);
  }

 private:
  const char* _program;
  const char* _usage;
  int _argc;
  char** _argv;
  int _at = 0;
  std::string _current;
};

}  // namespace velk_example

#endif  // VELK_EXAMPLES_ARGUMENTS_H

#include <velk/miscTools.h>

#include <cstdarg>
#include <cstdio>

namespace velk {

ImageAxis operator++(ImageAxis& axis) {
  axis = static_cast<ImageAxis>(static_cast<int>(axis) + 1);
  return axis;
}

char* mySprintf(const char* format, ...) {
  constexpr std::size_t kBufferSize = 1024;
  static char* const s = new char[kBufferSize];
  va_list args;
  va_start(args, format);
  // On an encoding error the buffer's content is unspecified: make it empty.
  if (std::vsnprintf(s, kBufferSize, format, args) < 0) s[0] = '\0';
  va_end(args);
  return s;
}

}  // namespace velk

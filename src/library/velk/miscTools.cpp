#include "miscTools.h"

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
  std::vsnprintf(s, kBufferSize, format, args);
  va_end(args);
  return s;
}

}  // namespace velk

// velk::io::get_array_size on a text file made of the input, against the counting
// rules written out plainly here: rows are newlines, only the first row is split at
// single spaces, a final line without a newline is not a row.
#include <velk/io.h>

#include <cstdint>
#include <cstring>

#include "fuzz_support.h"

namespace {

velk_fuzz::ScratchFile scratch("array_size");

std::pair<int, int> expectedCounts(const std::uint8_t* text, std::size_t size) {
  int rows = 0, columns = 0;
  std::size_t firstEnd = size;
  for (std::size_t i = 0; i < size; ++i)
    if (text[i] == '\n') {
      if (rows == 0) firstEnd = i;
      ++rows;
    }
  if (rows > 0 && firstEnd > 0) {
    columns = 1;
    for (std::size_t i = 0; i < firstEnd; ++i) columns += text[i] == ' ';
    if (text[firstEnd - 1] == ' ') --columns;
  }
  return {columns, rows};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velk_fuzz::Input input(data, size);
  const unsigned lineBufferSize = input.take<std::uint16_t>();
  const char* path = scratch.write(input.data(), input.size());
  std::pair<int, int> counts = velk::io::get_array_size(path, lineBufferSize);
  std::pair<int, int> expected = expectedCounts(input.data(), input.size());
  VELK_FUZZ_CHECK(counts.first == expected.first);
  VELK_FUZZ_CHECK(counts.second == expected.second);
  return 0;
}

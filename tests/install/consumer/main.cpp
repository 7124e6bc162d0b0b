// Writes and reads back a tiny 16-bit volume through the installed library, and
// catches the library's FileError for a missing file.
#include <velk/velk.h>

#include <cstdio>
// The C++20 build defines VELK_CONSUMER_CXX20: a package that forces an older
// standard fails here.
#ifdef VELK_CONSUMER_CXX20
#include <span>
static_assert(__cplusplus >= 202002L, "the velk package overrode the consumer's C++ standard");
#endif

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "consumer.ct";
  velk::ImageC<unsigned short> image;
  image.init(new unsigned short[8]{1, 2, 3, 4, 5, 6, 7, 8}, {2, 2, 2}, {1.f, 1.f, 1.f});
  if (velk::writeCT(path, image) != 1) return 1;
  velk::ImageC<unsigned short> back;
  velk::readCT(path, back);
  unsigned last = back.data()[7];
#ifdef VELK_CONSUMER_CXX20
  std::span<const unsigned short> voxels(back.data(), 8);
  last = voxels.back();
#endif
  try {
    velk::loadCT(std::string(path) + ".missing");
    return 1;
  } catch (const velk::FileError& error) {
    if (error.kind() != velk::FileErrorKind::NotFound) return 1;
  }
  std::printf("%d %d %d %u (C++ %ld)\n", back.dim()[0], back.dim()[1], back.dim()[2], last,
              static_cast<long>(__cplusplus));
  return last == 8 ? 0 : 1;
}

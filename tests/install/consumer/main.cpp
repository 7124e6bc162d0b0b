// Writes and reads back a tiny 16-bit volume through the installed library.
#include <velk/velk.h>

#include <cstdio>

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "consumer.ct";
  velk::ImageC<unsigned short> image;
  image.init(new unsigned short[8]{1, 2, 3, 4, 5, 6, 7, 8}, {2, 2, 2}, {1.f, 1.f, 1.f});
  if (velk::writeCT(path, image) != 1) return 1;
  velk::ImageC<unsigned short> back;
  velk::readCT(path, back);
  std::printf("%d %d %d %u\n", back.dim()[0], back.dim()[1], back.dim()[2], back.data()[7]);
  return back.data()[7] == 8 ? 0 : 1;
}

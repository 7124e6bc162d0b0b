// Prints the histogram of a CT volume's voxel values and saves it as text.
#include <velk/CTImage.h>
#include <velk/histogram.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "arguments.h"

namespace {

const char kUsage[] =
    "usage: velk-histogram [options] INPUT\n"
    "Counts the voxel values of INPUT, a CT volume file of any voxel type, in bins of\n"
    "WIDTH, prints the bins as 'bin : count' and saves them as 'lower edge : count'.\n"
    "  --bin-width WIDTH   bin width (default 1)\n"
    "  -o FILE             saved histogram (default histogram.txt)\n"
    "  --help              this text\n";

// Reads the volume with the reader of its type and returns its values as floats.
std::vector<float> readValues(const char* path) {
  int d[3], dataType = 0;
  float s[3];
  std::fclose(readCTImageHeader(path, &d[0], &d[1], &d[2], &dataType, &s[0], &s[1], &s[2]));
  const std::size_t n = static_cast<std::size_t>(d[0]) * d[1] * d[2];
  auto convert = [n](const auto* voxels) { return std::vector<float>(voxels, voxels + n); };
  std::vector<float> values;
  switch (dataType) {
    case 1: {
      unsigned char* v = readCTImage8(path, &d[0], &d[1], &d[2], &s[0], &s[1], &s[2]);
      values = convert(v);
      std::free(v);
      break;
    }
    case 2: {
      unsigned short* v = readCTImage16(path, &d[0], &d[1], &d[2], &s[0], &s[1], &s[2]);
      values = convert(v);
      std::free(v);
      break;
    }
    case 3: {
      unsigned int* v = readCTImage32(path, &d[0], &d[1], &d[2], &s[0], &s[1], &s[2]);
      values = convert(v);
      std::free(v);
      break;
    }
    case 4: {
      float* v = readCTImageFloat(path, &d[0], &d[1], &d[2], &s[0], &s[1], &s[2]);
      values = convert(v);
      delete[] v;
      break;
    }
    case 5: {
      double* v = readCTImageDouble(path, &d[0], &d[1], &d[2], &s[0], &s[1], &s[2]);
      values = convert(v);
      delete[] v;
      break;
    }
    default:
      std::fprintf(stderr, "velk-histogram: %s has an unknown voxel type\n", path);
      std::exit(1);
  }
  return values;
}

}  // namespace

int main(int argc, char** argv) {
  float width = 1;
  std::string input, output = "histogram.txt";
  velk_example::Arguments args("velk-histogram", kUsage, argc, argv);
  while (args.next()) {
    const std::string& a = args.current();
    if (a == "--bin-width") {
      width = static_cast<float>(args.number());
      if (!(width > 0)) args.error("the bin width must be a positive number");
    } else if (a == "-o") {
      output = args.value();
    } else if (!args.isOption() && input.empty()) {
      input = a;
    } else {
      args.error("unexpected argument " + a);
    }
  }
  if (input.empty()) args.error("no input file");

  std::vector<float> values = readValues(input.c_str());
  velk::MapHistogram_float histogram(width);
  histogram.accumulate(values.data(), values.size());
  std::printf("%s: %zu voxels in %zu bins of width %g (bin : count)\n", input.c_str(),
              values.size(), histogram.size(), width);
  histogram.print();
  histogram.save(output, width);
  std::printf("saved to %s (lower bin edge : count)\n", output.c_str());
  return 0;
}

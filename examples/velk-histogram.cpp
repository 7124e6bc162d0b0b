// Prints the histogram of a CT or RAW volume's voxel values and, on request, saves it
// as text.
#include <velk/histogram.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "arguments.h"
#include "outputs.h"
#include "volume.h"

namespace {

const char kProgram[] = "velk-histogram";
const char kUsage[] =
    "usage: velk-histogram [options] INPUT\n"
    "Counts the voxel values of INPUT, a CT volume file of any voxel type (or a RAW\n"
    "file with --raw8 / --raw16), in bins of WIDTH and prints the bins as\n"
    "'bin : count', bin k holding the values from k*WIDTH up to (k+1)*WIDTH.\n"
    "  --bin-width WIDTH   bin width (default 1)\n" VELK_EXAMPLE_VOLUME_OPTIONS
    "  -o FILE             save the bins as 'lower edge : count' lines in FILE\n"
    "  --help              this text\n"
    "An existing FILE is replaced, and the program says so.\n" VELK_EXAMPLE_VOLUME_NOTE;

}  // namespace

int main(int argc, char** argv) {
  float width = 1;
  velk_example::VolumeInput input;
  std::string output;
  velk_example::Arguments args(kProgram, kUsage, argc, argv);
  while (args.next()) {
    const std::string& a = args.current();
    if (a == "--bin-width") {
      width = static_cast<float>(args.number());
      // Written as !(width > 0) so that NaN is refused along with 0 and negative widths. The test
      // follows the conversion to float, so 1e-60, which becomes 0 there, is refused too.
      if (!(width > 0) || std::isinf(width)) args.error("the bin width must be a positive number");
    } else if (a == "-o") {
      output = args.value();
    } else if (input.take(args)) {
    } else if (!args.isOption() && input.path.empty()) {
      input.path = a;
    } else {
      args.error("unexpected argument " + a);
    }
  }
  input.check(args);
  const bool outputExisted = velk_example::exists(output);
  if (!output.empty()) velk_example::requireWritable(kProgram, output, input.path);

  velk_example::Volume volume = velk_example::loadVolume(input, kProgram);
  // A reference, because the shift below changes the loaded values in place.
  std::vector<float>& values = volume.values;
  // The library's bins start at 0: values below 0 (signed volumes) are counted from
  // the lowest bin they reach, `first`, and the bin numbers shifted back for output.
  float lowest = 0;
  // Starting from 0 leaves `lowest` at 0 for volumes without negative values; `first` is then 0
  // and nothing is shifted.
  for (float v : values)
    if (v < lowest) lowest = v;
  // With width 2 and lowest -5, floor(-2.5) gives first = -3. The origin is -6, so -5 becomes 1
  // and falls in bin 0, printed as bin -3, which spans -6 to -4.
  const double first = std::floor(static_cast<double>(lowest) / width);
  // Below this bound, which minus infinity also fails, bin numbers stay exact in a double and fit
  // a long long.
  if (first < -1e15) {
    std::fprintf(stderr, "%s: values down to %g are too far below 0 for bins of width %g\n",
                 kProgram, lowest, width);
    return 1;
  }
  if (first < 0) {
    // A whole multiple of the width, so the shift keeps bin edges at k * width.
    const auto origin = static_cast<float>(first * width);
    for (float& v : values) v -= origin;
  }
  velk::MapHistogram_float histogram(width);
  histogram.accumulate(values.data(), values.size());

  std::printf("%s: %zu voxels in %zu bins of width %g (bin : count)\n", input.path.c_str(),
              values.size(), histogram.size(), width);
  // Undoes the shift. `first` is made a signed long long before the unsigned key is added, so
  // negative bin numbers do not wrap around.
  const auto binOf = [first](unsigned key) { return static_cast<long long>(first) + key; };
  for (const auto& [key, count] : histogram) std::printf("%lld : %u\n", binOf(key), count);
  if (output.empty()) return 0;

  std::ofstream out(output);
  // The file gets lower edges where the console shows bin numbers: bin -3 of width 2 is saved as
  // -6.
  for (const auto& [key, count] : histogram)
    out << static_cast<double>(binOf(key)) * width << " : " << count << "\n";
  // Closing flushes the buffered text, so the one test after it catches a failed open, write or
  // flush.
  out.close();
  if (!out) {
    std::fprintf(stderr, "%s: could not write %s\n", kProgram, output.c_str());
    return 1;
  }
  std::printf("saved to %s (lower bin edge : count)%s\n", output.c_str(),
              velk_example::replacedNote(outputExisted));
  return 0;
}

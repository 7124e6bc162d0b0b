/*
 * Checks velk's float histogram and its printing and saving against expected bins and exact text.
 * Histograms are filled value by value and by array calls, and both ways must end in equal bins.
 * Printed text comes back through gtest's capture of stdout, saved text through files in a
 * temporary folder. The random data come from fixed seeds, so a failing case repeats on the next
 * run.
 */
#include <velk/histogram.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using velk::MapHistogram_def;
using velk::MapHistogram_float;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
// 2^31 as an unsigned key: the bin expected for NaN, for infinities and for quotients that do not
// fit a signed 32-bit integer. The quotient -2^31 does fit, but has the same key.
constexpr unsigned kOverflowBin = 2147483648u;

std::string fileText(const std::string& path) {
  const std::vector<unsigned char> bytes = velk_test::readBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

// gtest allows one capture of stdout at a time, so a caller must not be capturing already.
std::string printed(const MapHistogram_def& bins) {
  testing::internal::CaptureStdout();
  velk::print_def(bins);
  return testing::internal::GetCapturedStdout();
}

struct BinCase {
  float width;
  float value;
  unsigned key;
};

// Each value counted three times, once by single calls and once by one array call of
// 100 copies (long enough to take the array path), lands in exactly one bin.
TEST(MapHistogramFloat, CountsEachValueInItsBin) {
  // The key is value / width truncated toward zero and taken as unsigned 32 bits. 19.9 / 2 = 9.95
  // gives 9 and -0.5 gives 0, while 2.5 / -1 = -2.5 gives -2, which wraps to 4294967294.
  const BinCase cases[] = {
      {0.1f, 0.7f, 6},  // quotient 6.9999998 in double; 7 in single precision
      {0.5f, 1.0f, 2},
      {0.5f, 0.0f, 0},
      {0.5f, 0.49f, 0},
      {2.0f, 19.9f, 9},
      {1.0f, 2147483520.0f, 2147483520u},  // largest float below 2^31
      {1.0f, -0.5f, 0},
      {1.0f, -1.5f, 4294967295u},
      {-1.0f, 2.5f, 4294967294u},
      {1.0f, -2147483648.0f, kOverflowBin},  // truncates to -2^31 itself
      {1.0f, 2147483648.0f, kOverflowBin},
      {1.0f, -3e9f, kOverflowBin},
      {1.0f, kNaN, kOverflowBin},
      {1.0f, kInf, kOverflowBin},
      {1.0f, -kInf, kOverflowBin},
      {0.0f, 1.0f, kOverflowBin},
      {0.0f, 0.0f, kOverflowBin},
      {kNaN, 1.0f, kOverflowBin},
  };
  for (const BinCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "width " << c.width << ", value " << c.value);
    MapHistogram_float single(c.width);
    for (int i = 0; i < 3; ++i) single.accumulate(c.value);
    // Comparing with a whole map also fails when a stray second bin exists.
    EXPECT_EQ(single, (MapHistogram_def{{c.key, 3}}));

    MapHistogram_float array(c.width);
    const std::vector<float> copies(100, c.value);
    array.accumulate(copies.data(), copies.size());
    EXPECT_EQ(array, (MapHistogram_def{{c.key, 100}}));
  }
}

TEST(MapHistogramFloat, KeepsItsWidth) {
  EXPECT_EQ(MapHistogram_float(0.25f).binWidth(), 0.25f);
}

// Any 32 bits may come out: NaNs with odd payloads, denormals, either sign. memcpy moves them
// because reading an integer through a float pointer breaks the aliasing rules.
float randomBits(std::mt19937& rng) {
  const std::uint32_t bits = static_cast<std::uint32_t>(rng());
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Normal values around `mean`, with NaN, infinities, huge and tiny values and
// arbitrary bit patterns mixed in at the rate `specialRate`.
std::vector<float> mixedValues(std::size_t n, float mean, float sigma, double specialRate,
                               unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(mean, sigma);
  std::bernoulli_distribution special(specialRate);
  const float specials[] = {kNaN, kInf, -kInf, 3e38f, -3e38f, 1e-40f, -0.0f, 2147483648.0f};
  // The range includes 8, one past the last index of `specials`: 0 to 7 choose an entry and 8 asks
  // for random bits, about one special value in nine.
  std::uniform_int_distribution<int> pick(0, 8);
  std::vector<float> values(n);
  for (float& v : values) {
    if (!special(rng)) {
      v = normal(rng);
    } else {
      const int k = pick(rng);
      v = k < 8 ? specials[k] : randomBits(rng);
    }
  }
  return values;
}

TEST(MapHistogramFloat, ArrayCallLeavesTheBinsOfSingleCalls) {
  struct Data {
    float width;
    float mean, sigma;
    double specialRate;
  };
  const Data data[] = {
      {0.5f, 1000.0f, 200.0f, 0.01},  // dense keys
      {1.0f, 0.0f, 5.0f, 0.01},       // keys wrapping from 2^32 - 1 to 0
      {0.01f, 0.0f, 1e6f, 0.05},      // more keys than the dense window holds
      {1e-30f, 1.0f, 1.0f, 0.0},      // every quotient out of range
      {0.0f, 1.0f, 1.0f, 0.0},       {-0.5f, 10.0f, 3.0f, 0.01},
      {1.0f, 0.0f, 1.0f, 1.0},  // special values and arbitrary bits only
  };
  // An empty array, a single value, both sides of 64, and long arrays. With count 0 the pointer
  // passed may be null.
  const std::size_t counts[] = {0, 1, 63, 64, 1000, 40000};
  unsigned seed = 1;
  for (const Data& d : data) {
    for (std::size_t count : counts) {
      SCOPED_TRACE(testing::Message()
                   << "width " << d.width << ", sigma " << d.sigma << ", count " << count);
      // Each call raises the seed first, so `values` and `more` differ, and so do the arrays of
      // different cases.
      const std::vector<float> values = mixedValues(count, d.mean, d.sigma, d.specialRate, ++seed);
      const std::vector<float> more = mixedValues(500, d.mean, d.sigma, d.specialRate, ++seed);
      MapHistogram_float single(d.width);
      MapHistogram_float array(d.width);
      // The second call adds to bins that exist already.
      for (float v : values) single.accumulate(v);
      for (float v : more) single.accumulate(v);
      array.accumulate(values.data(), values.size());
      array.accumulate(more.data(), more.size());
      EXPECT_EQ(array, single);
    }
  }
}

TEST(PrintDef, WritesKeysInNumericOrder) {
  MapHistogram_float histogram(1.0f);
  EXPECT_EQ(printed(histogram), "");
  // 10.5 and 10.0 share bin 10, and -1.0 goes last because its key is 4294967295. Sorted as text,
  // 10 would come before 9.
  for (float v : {10.5f, 9.0f, 10.0f, -1.0f}) histogram.accumulate(v);
  const std::string expected = "9 : 1\n10 : 2\n4294967295 : 1\n";
  EXPECT_EQ(printed(histogram), expected);

  testing::internal::CaptureStdout();
  histogram.print();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
}

TEST(SaveDef, WritesScaledKeysInDefaultNotation) {
  velk_test::TempDir dir;
  const MapHistogram_def bins = {{3, 2}, {10, 1}, {0, 7}};
  velk::save_def(bins, dir.file("half"), 0.5f);
  EXPECT_EQ(fileText(dir.file("half")), "0 : 7\n1.5 : 2\n5 : 1\n");
  velk::save_def(bins, dir.file("one"), 1.0f);
  EXPECT_EQ(fileText(dir.file("one")), "0 : 7\n3 : 2\n10 : 1\n");

  // Numbers get the six significant digits of a stream's default: 1000000 becomes 1e+06, and
  // 4294967295 loses digits that the file cannot give back.
  const MapHistogram_def large = {{100, 1}, {1000000, 2}, {4294967295u, 3}, {7, 4}};
  velk::save_def(large, dir.file("large"), 1.0f);
  EXPECT_EQ(fileText(dir.file("large")), "7 : 4\n100 : 1\n1e+06 : 2\n4.29497e+09 : 3\n");
  velk::save_def(MapHistogram_def{{1, 1}}, dir.file("small"), 1e-5f);
  EXPECT_EQ(fileText(dir.file("small")), "1e-05 : 1\n");
}

TEST(SaveDef, EmptyBinsEmptyTheFile) {
  velk_test::TempDir dir;
  // Old content makes the difference visible between a file that was emptied and one that was left
  // alone.
  velk_test::writeBytes(dir.file("old"), {'x', '\n'});
  velk::save_def(MapHistogram_def{}, dir.file("old"), 1.0f);
  EXPECT_TRUE(std::filesystem::exists(dir.file("old")));
  EXPECT_EQ(fileText(dir.file("old")), "");
}

TEST(SaveDef, MissingFolderLeavesNoFileAndRaisesNothing) {
  velk_test::TempDir dir;
  const std::string path = dir.file("missing/h.txt");
  EXPECT_NO_THROW(velk::save_def(MapHistogram_def{{1, 1}}, path, 1.0f));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(MapHistogramFloat, SaveUsesTheGivenScaleNotTheWidth) {
  velk_test::TempDir dir;
  MapHistogram_float histogram(0.5f);
  for (float v : {1.0f, 1.2f, 3.0f}) histogram.accumulate(v);  // bins 2, 2, 6
  histogram.save(dir.file("h"), 10.0f);
  EXPECT_EQ(fileText(dir.file("h")), "20 : 2\n60 : 1\n");
  // With the width as scale each line starts with the bin's edge nearest zero: 2 × 0.5 = 1 and 6 ×
  // 0.5 = 3.
  histogram.save(dir.file("edges"), histogram.binWidth());
  EXPECT_EQ(fileText(dir.file("edges")), "1 : 2\n3 : 1\n");
}

}  // namespace

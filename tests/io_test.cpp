#include <velk/io.h>

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

using velk::io::get_array_size;
using velk::io::GetArraySize;

// The reader takes at least 1 MiB per block, more with a larger line buffer size.
constexpr std::size_t kBlock = std::size_t{1} << 20;

// `n` characters alternating 'a' and space, starting with 'a': (n + 1) / 2 fields.
std::string spaced(std::size_t n) {
  std::string line(n, 'a');
  for (std::size_t i = 1; i < n; i += 2) line[i] = ' ';
  return line;
}

std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

struct SizeCase {
  const char* name;
  std::string content;
  int columns;
  int rows;
};

std::vector<SizeCase> sizeCases() {
  std::vector<SizeCase> cases = {
      {"3 by 2", "1 2 3\n4 5 6\n", 3, 2},
      {"no final newline", "1 2 3\n4 5 6", 3, 1},
      {"no newline at all", "1 2 3", 0, 0},
      {"empty file", "", 0, 0},
      {"newline only", "\n", 0, 1},
      {"empty first line", "\n1 2\n", 0, 2},
      {"double space", "1  2\n", 3, 1},
      {"leading space", " 1 2\n", 3, 1},
      {"trailing space", "1 2 \n", 2, 1},
      {"two trailing spaces", "1 2  \n", 3, 1},
      {"space only", " \n", 1, 1},
      {"tabs", "1\t2\t3\n", 1, 1},
      {"ragged rows", "1 2 3\n4 5\n6\n", 3, 3},
      {"empty rows", "1 2 3\n\n\n", 3, 3},
      {"carriage return", "1 2 3\r\n", 3, 1},
      {"space before carriage return", "1 2 3 \r\n", 4, 1},
      {"other characters", "x;y ,\"z\" \x01\xff\n", 3, 1},
      {"many short rows", repeated("a\n", 600000), 1, 600000},
  };
  // First rows that end at, or cross, the boundaries of the blocks; the last byte
  // of a block may be a space that ends the row.
  const std::size_t lengths[] = {kBlock - 1, kBlock, kBlock + 1, 3 * kBlock + 5, 1500000, 1500001};
  for (std::size_t n : lengths) {
    cases.push_back({"long first row", spaced(n) + "\n1 2\n\n", static_cast<int>((n + 1) / 2), 3});
  }
  cases.push_back({"long row without newline", spaced(2 * kBlock + 3), 0, 0});
  return cases;
}

TEST(GetArraySize, CountsColumnsOfTheFirstRowAndNewlines) {
  velk_test::TempDir dir;
  const std::string path = dir.file("data.txt");
  for (const SizeCase& c : sizeCases()) {
    velk_test::writeBytes(path, std::vector<unsigned char>(c.content.begin(), c.content.end()));
    // 0 and 4096 read in 1 MiB blocks, 1500001 in blocks of that size.
    for (unsigned lineBufferSize : {0u, 4096u, 1500001u}) {
      SCOPED_TRACE(testing::Message()
                   << c.name << " (" << c.content.size() << " bytes), buffer " << lineBufferSize);
      EXPECT_EQ(get_array_size(path.c_str(), lineBufferSize), std::make_pair(c.columns, c.rows));
    }
  }
}

TEST(GetArraySize, ObjectRecountsEachFile) {
  velk_test::TempDir dir;
  velk_test::writeBytes(dir.file("a"), {'1', ' ', '2', '\n', '3', '\n'});
  velk_test::writeBytes(dir.file("b"), {'\n'});
  GetArraySize count(16);
  count(dir.file("a").c_str());
  EXPECT_EQ(count.columnCount, 2);
  EXPECT_EQ(count.rowCount, 2);
  count(dir.file("b").c_str());
  EXPECT_EQ(count.columnCount, 0);
  EXPECT_EQ(count.rowCount, 1);
}

TEST(GetArraySize, UnreadablePathThrowsAndKeepsEarlierCounts) {
  velk_test::TempDir dir;
  velk_test::writeBytes(dir.file("a"), {'1', ' ', '2', '\n', '3', '\n'});
  GetArraySize count(0);
  count(dir.file("a").c_str());
  // A missing file cannot be opened; a directory opens but cannot be read.
  for (const std::string& bad : {dir.file("missing"), dir.path().string()}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(count(bad.c_str()), GetArraySize::CannotOpenFile);
    EXPECT_EQ(count.columnCount, 2);
    EXPECT_EQ(count.rowCount, 2);
    try {
      get_array_size(bad.c_str(), 0);
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      EXPECT_NE(dynamic_cast<const GetArraySize::CannotOpenFile*>(&e), nullptr);
      EXPECT_STREQ(e.what(), std::exception().what());
    }
  }
}

// It holds nothing beyond its base, and what() is the base's own.
static_assert(sizeof(GetArraySize::CannotOpenFile) == sizeof(std::exception));
static_assert(std::is_nothrow_copy_constructible_v<GetArraySize::CannotOpenFile>);
// Not overridden: the name finds std::exception's own member.
static_assert(std::is_same_v<decltype(&GetArraySize::CannotOpenFile::what),
                             const char* (std::exception::*)() const noexcept>);

}  // namespace

/*
 * Checks the one buffer behind mySprintf: each call overwrites the last text, so a pointer kept
 * from an earlier call shows the newest result.
 */
#include <velk/miscTools.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(MySprintf, EveryCallReturnsTheSameBufferHoldingOnlyTheLatestText) {
  char* first = velk::mySprintf("%d-%s", 42, "abc");
  EXPECT_STREQ(first, "42-abc");
  char* second = velk::mySprintf("plain text");
  EXPECT_EQ(first, second);
  EXPECT_STREQ(second, "plain text");
}

TEST(MySprintf, HoldsExactly1023CharactersAndCutsLongerText) {
  std::string fits(1023, 'x');
  EXPECT_EQ(std::strlen(velk::mySprintf("%s", fits.c_str())), 1023u);
  // Longer text is cut to 1023 characters and still terminated.
  std::string longer(5000, 'y');
  char* cut = velk::mySprintf("%s", longer.c_str());
  EXPECT_EQ(std::string(cut), std::string(1023, 'y'));
}

TEST(MySprintf, AnEncodingErrorLeavesEmptyText) {
  // Fills the buffer first, so stale text would show if the failing call left it alone.
  velk::mySprintf("earlier text");
  const wchar_t notACharacter[] = {static_cast<wchar_t>(0x7FFFFFFF), 0};
  EXPECT_STREQ(velk::mySprintf("before %ls after", notACharacter), "");
}

}  // namespace

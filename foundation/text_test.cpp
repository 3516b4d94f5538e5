/*
 * Runs the ICU text helpers over literal UTF-8: joined emoji, a combining accent, ideographic
 * spaces and a malformed byte pair.
 */
#include "foundation/text.h"

#include <gtest/gtest.h>

namespace sonvella::text {
namespace {

TEST(Text, GraphemesCountUserPerceivedCharacters) {
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // 👨‍👩‍👧
  const std::string flag = "\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3";                                        // 🇨🇳
  EXPECT_EQ(graphemeCount(""), 0u);
  EXPECT_EQ(graphemeCount("abc"), 3u);
  EXPECT_EQ(graphemeCount("e\xCC\x81"), 1u);  // e + combining acute
  // The family is five code points and the flag two, yet each counts once; with the two Chinese
  // characters that makes 4.
  EXPECT_EQ(graphemeCount(family + flag + "中文"), 4u);
  EXPECT_EQ(graphemePrefix(family + flag + "中文", 2), family + flag);
  EXPECT_EQ(graphemePrefix("ab", 5), "ab");
}

TEST(Text, TrimAndValidity) {
  EXPECT_EQ(trimWhitespace(" \n\t\xE3\x80\x80标题 x\xE3\x80\x80 "), "标题 x");
  EXPECT_EQ(trimWhitespace("   "), "");
  EXPECT_TRUE(isValidUTF8("中文"));
  EXPECT_FALSE(isValidUTF8("\xC3("));
}

}  // namespace
}  // namespace sonvella::text

/*
 * Checks that bytes passed as a string, a span of octets or a sequence of ints all become
 * upper-case hex pairs with one space between neighbours and none at the end.
 */
#include "common/qor_bytestools.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/qor_errors.hpp"

namespace qor {
namespace {

TEST(RenderAsPairedHex, WritesUpperCasePairsSeparatedBySpaces) {
  struct Row {
    std::string bytes;
    std::string expected;
  };
  // The explicit length 3 keeps the leading zero byte, which would otherwise end the literal at
  // once.
  const Row rows[] = {
      {"", ""},
      {"\n", "0A"},
      {std::string("\x00\xff\x10", 3), "00 FF 10"},
      {"\xab\xcd", "AB CD"},
  };
  for (const auto& row : rows) EXPECT_EQ(render_as_paired_hex(row.bytes), row.expected);
}

TEST(RenderAsPairedHex, ByteArraysAndIntegerSequencesGiveTheSameText) {
  const std::vector<std::uint8_t> array{0, 255, 16};
  EXPECT_EQ(render_as_paired_hex(std::span<const std::uint8_t>(array)), "00 FF 10");
  EXPECT_EQ(render_as_paired_hex(std::vector<int>{0, 255, 16}), "00 FF 10");
  EXPECT_THROW(render_as_paired_hex(std::vector<int>{0, 256}), ValueError);
  EXPECT_THROW(render_as_paired_hex(std::vector<int>{-1}), ValueError);
}

TEST(RenderAsPairedHex, StaysOnOneLineHoweverLong) {
  const std::string text = render_as_paired_hex(std::string(1000, '\x7f'));
  // 1000 pairs give 2000 digits, plus 999 spaces between them: 2999.
  EXPECT_EQ(text.size(), 2999u);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.substr(0, 6), "7F 7F ");
}

}  // namespace
}  // namespace qor

#include "common/qor_stringtools.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace qor {
namespace {

struct CaseRow {
  std::string input;
  std::string expected;
};

TEST(ConvertSnakecaseToPascalcase, TitleCasesEachUnderscorePart) {
  const CaseRow rows[] = {
      {"", ""},
      {"process_id", "ProcessId"},
      {"snake_case_string", "SnakeCaseString"},
      {"_private", "Private"},
      {"a__b", "AB"},
      {"trailing_", "Trailing"},
      {"ipv4address", "Ipv4Address"},
      {"x86_64", "X8664"},
      {"TCP_server", "TcpServer"},
      {"ProcessId", "Processid"},
      {"o'neil", "O'Neil"},
      {"client_process_id", "ClientProcessId"},
      {"_kind", "Kind"},
      // Full Unicode mappings: the sharp s at a word start becomes "Ss".
      {"\xc3\x9f" "ar", "Ssar"},
      {"\xc3\xa9t\xc3\xa9_\xc3\x89T\xc3\x89", "\xc3\x89t\xc3\xa9\xc3\x89t\xc3\xa9"},  // été_ÉTÉ -> ÉtéÉté
      // The title-case form of a digraph, not its upper-case form: ǆ -> ǅ.
      {"\xc7\x86" "a", "\xc7\x85" "a"},
      // A circled letter is cased, so the letter after it is lowered.
      {"\xe2\x93\x90" "B", "\xe2\x92\xb6" "b"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(convert_snakecase_to_pascalcase(row.input), row.expected) << row.input;
  }
}

TEST(AsciiTitleCase, UpperCasesTheFirstLetterOfEachRunOfLetters) {
  const CaseRow rows[] = {
      {"total", "Total"}, {"available", "Available"}, {"a_b", "A_B"},   {"a1b", "A1B"},
      {"ALLCAPS", "Allcaps"}, {"sin", "Sin"},       {"", ""},          {"obelon agent", "Obelon Agent"},
      // Bytes beyond ASCII are kept and count as non-letters.
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9T\xc3\xa9"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ascii_title_case(row.input), row.expected) << row.input;
  }
}

TEST(ConvertPascalcaseToSnakecase, SplitsBeforeEveryCapital) {
  const CaseRow rows[] = {
      {"", ""},
      {"PascalCase", "pascal_case"},
      {"TCPServer", "t_c_p_server"},
      {"ProcessID", "process_i_d"},
      {"Ipv4Address", "ipv4_address"},
      {"_Hidden", "hidden"},
      {"__pair__", "pair__"},
      {"already_snake", "already_snake"},
      {"X8664", "x8664"},
      {"\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},  // Été -> été
      // A title-case letter is not upper case and passes through.
      {"a\xc7\x85", "a\xc7\x85"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(convert_pascalcase_to_snakecase(row.input), row.expected) << row.input;
  }
}

TEST(Converters, AreNotInverseOfEachOther) {
  EXPECT_EQ(convert_pascalcase_to_snakecase(convert_snakecase_to_pascalcase("x86_64")), "x8664");
}

TEST(Converters, GiveTheSameAnswerAfterTheirMemoOverflows) {
  // More distinct texts than the memo holds, converted from several threads,
  // then the first ones again: every answer is still the computed one.
  auto name = [](int i) { return "field_" + std::to_string(i) + "_name"; };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const std::string expected = "Field" + std::to_string(i) + "Name";
        if (convert_snakecase_to_pascalcase(name((i + t * 75) % 300)) .empty()) ADD_FAILURE();
        if (convert_snakecase_to_pascalcase(name(i)) != expected) ADD_FAILURE() << i;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(convert_snakecase_to_pascalcase(name(0)), "Field0Name");
  EXPECT_EQ(convert_pascalcase_to_snakecase("Field0Name"), "field0_name");
}

TEST(Bookend, PutsInnerBetweenFirstAndFinal) {
  EXPECT_EQ(bookend("a", "c", "b"), "abc");
  EXPECT_EQ(bookend("[", "]", std::nullopt), "[None]");
  EXPECT_EQ(bookend(std::nullopt, std::nullopt, ""), "NoneNone");
}

}  // namespace
}  // namespace qor

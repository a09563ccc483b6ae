#include "common/qor_personality.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

namespace qor {
namespace {

TEST(GetResponse, IsThePrefixAndOneOfTheTwelveLines) {
  const auto& lines = get_response_lines();
  EXPECT_EQ(std::set<std::string_view>(lines.begin(), lines.end()).size(), 12u);
  for (auto line : lines) {
    EXPECT_EQ(line.find('\n'), std::string_view::npos);
    EXPECT_FALSE(line.empty());
  }
  const std::string prefix = "Message from Obelon: ";
  std::map<std::string, int> seen;
  for (int i = 0; i < 2400; ++i) {
    const std::string r = get_response();
    ASSERT_EQ(r.rfind(prefix, 0), 0u) << r;
    const std::string rest = r.substr(prefix.size());
    ASSERT_NE(std::find(lines.begin(), lines.end(), rest), lines.end()) << r;
    ++seen[rest];
  }
  // Each line turns up; the chance of missing one in 2400 draws is negligible.
  EXPECT_EQ(seen.size(), 12u);
  for (const auto& [line, n] : seen) EXPECT_GT(n, 100) << line;  // about 200 each
}

}  // namespace
}  // namespace qor

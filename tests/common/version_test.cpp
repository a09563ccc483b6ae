#include "common/qor_version.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

namespace qor {
namespace {

TEST(VersionTest, ProductWordsAndDerivedNames) {
  EXPECT_EQ(version::product_full_name, "OWK-Obelon-Agent");
  EXPECT_EQ(version::company_name, "OrmsteadWorks");
  EXPECT_EQ(version::product_name, "obelon");
  EXPECT_EQ(version::product_part, "agent");
  EXPECT_EQ(version::package_name, "qor");
  // Service names keep the full name's capitals and hyphens; the executable
  // name is all lower case; the description replaces every hyphen.
  EXPECT_EQ(version::windows_service_name, "OWK-Obelon-Agent");
  EXPECT_EQ(version::windows_service_display_name, "OWK-Obelon-Agent");
  EXPECT_EQ(version::windows_service_exe_name, "owk-obelon-agent.exe");
  EXPECT_EQ(version::windows_service_description, "OWK Obelon Agent Service");
  EXPECT_EQ(version::windows_antimalware_scan_interface_application_name, "OrmsteadWorks Obelon Agent");
}

TEST(VersionTest, VersionAndCommitAreSeparate) {
  EXPECT_EQ(version::version, "4.23.0");
  const std::string commit(version::git_abbr_commit_hash);
  EXPECT_TRUE(std::regex_match(commit, std::regex("^[0-9a-f]{8}$"))) << commit;
}

// The commit is read when the agent is built, so a commit made after the
// build folder was configured is the one the build reports.
TEST(VersionTest, CommitIsTheCheckoutsHeadAtBuildTime) {
  const std::string command = "git -C '" + std::string(QOR_SOURCE_DIR) + "' rev-parse --short=8 HEAD 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[64] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  const int status = ::pclose(pipe);
  if (!read || status != 0) GTEST_SKIP() << "the source folder is not a git checkout";
  std::string head(line);
  while (!head.empty() && (head.back() == '\n' || head.back() == '\r')) head.pop_back();
  EXPECT_EQ(std::string(version::git_abbr_commit_hash), head);
}

}  // namespace
}  // namespace qor

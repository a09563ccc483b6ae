#include "common/qor_version.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qor

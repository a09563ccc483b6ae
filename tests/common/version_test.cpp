#include "common/qor_version.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "support/qor_test_support.hpp"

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

// The build rule itself, run as every build runs it, in a scratch checkout:
// it writes the checkout's commit as it is at that moment (so a commit made
// after the build folder was configured is the one the next build
// reports), always as eight digits, and leaves an unchanged file alone.
class BuildCommitRule : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
    std::filesystem::create_directories(checkout_);
    // No repository above the scratch folder is ever taken for its own.
    ASSERT_EQ(::setenv("GIT_CEILING_DIRECTORIES", dir_.path().c_str(), 1), 0);
    ASSERT_EQ(git("init -q"), 0);
  }
  void TearDown() override { ::unsetenv("GIT_CEILING_DIRECTORIES"); }

  int git(const std::string& arguments) const {
    return std::system(("git -C '" + checkout_.string() + "' -c user.name=qor -c user.email=qor@127.0.0.1 " +
                        "-c commit.gpgsign=false " + arguments + " >/dev/null 2>&1")
                           .c_str());
  }
  std::string head() const {
    FILE* pipe = ::popen(("git -C '" + checkout_.string() + "' rev-parse HEAD").c_str(), "r");
    char line[128] = {};
    const bool read = pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr;
    if (pipe != nullptr) ::pclose(pipe);
    return read ? std::string(line, 40) : std::string();
  }
  // `path_first`: a folder searched before PATH (for a stand-in git).
  void run_rule(const std::filesystem::path& source_dir, const std::filesystem::path& path_first = {}) const {
    const std::string path = path_first.empty() ? "" : "PATH='" + path_first.string() + "':\"$PATH\" ";
    const std::string command = path + "'" + QOR_CMAKE_COMMAND + "' -DQOR_SOURCE_DIR='" + source_dir.string() +
                                "' -DQOR_OUTPUT='" + output_.string() + "' -P '" + QOR_SOURCE_DIR +
                                "/cmake/qor_build_commit.cmake' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  std::string written() const {
    std::ifstream in(output_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static std::string constant(const std::string& digits) {
    return "const char git_abbr_commit_hash[9] = \"" + digits + "\";";
  }

  test::TempDir dir_;
  std::filesystem::path checkout_ = dir_ / "checkout";
  std::filesystem::path output_ = dir_ / "qor_build_commit.cpp";
};

TEST_F(BuildCommitRule, EachBuildWritesTheCheckoutsCommitOfThatMoment) {
  ASSERT_EQ(git("commit -q --allow-empty -m first"), 0);
  const std::string first = head();
  ASSERT_EQ(first.size(), 40u);
  run_rule(checkout_);
  EXPECT_NE(written().find(constant(first.substr(0, 8))), std::string::npos) << written();

  // Nothing changed: the file is not written again (nothing recompiles).
  const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
  std::filesystem::last_write_time(output_, old_time);
  run_rule(checkout_);
  EXPECT_EQ(std::filesystem::last_write_time(output_), old_time);

  // A commit after the first build: the next build reports it.
  ASSERT_EQ(git("commit -q --allow-empty -m second"), 0);
  const std::string second = head();
  ASSERT_NE(second, first);
  run_rule(checkout_);
  EXPECT_NE(written().find(constant(second.substr(0, 8))), std::string::npos) << written();

  // Outside a checkout: eight zeros.
  const std::filesystem::path plain = dir_ / "plain";
  std::filesystem::create_directories(plain);
  run_rule(plain);
  EXPECT_NE(written().find(constant("00000000")), std::string::npos) << written();
}

// Where eight digits would name more than one object, git's short form of
// the commit grows longer; the constant still holds the first eight digits
// of the commit (a git that shortens to twelve stands in for such a
// checkout).
TEST_F(BuildCommitRule, TheConstantHoldsEightDigitsWhenGitsShortFormGrows) {
  const std::string full = "0123456789abcdef0123456789abcdef01234567";
  const std::filesystem::path bin = dir_ / "bin";
  std::filesystem::create_directories(bin);
  {
    std::ofstream git(bin / "git");
    git << "#!/bin/sh\n"
        << "for a in \"$@\"; do case \"$a\" in --short*) echo " << full.substr(0, 12) << "; exit 0;; esac; done\n"
        << "echo " << full << "\n";
  }
  std::filesystem::permissions(bin / "git", std::filesystem::perms::owner_all);
  run_rule(checkout_, bin);
  EXPECT_NE(written().find(constant(full.substr(0, 8))), std::string::npos) << written();
}

}  // namespace
}  // namespace qor

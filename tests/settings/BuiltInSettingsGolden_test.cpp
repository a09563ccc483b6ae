// Every built-in setting (key, default and its hash) pinned per platform:
// the output of the list-settings tool against the golden files beside
// this test. A default written with another kind (an integer for a float,
// say) changes its hash, which the server compares when settings sync, and
// fails here. The tool runs on a host root of the test's own, so no line
// depends on what the real host holds: the macOS data folder there holds a
// certificate bundle (as the agent writes one at start-up), so the Darwin
// TLS context is built, while the Linux and Windows ones miss theirs. The
// User-Agent is made from the host and is masked, and so is the host root
// wherever a line would show it; the agent's own location is fixed.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/qor_test_support.hpp"
#include "support/qor_test_tls.hpp"

namespace qor {
namespace {

// A host root with the Darwin certificate bundle "crt" in its data folder.
class GoldenHostRoot {
 public:
  GoldenHostRoot() {
    const std::filesystem::path data = dir_.path() / "Library/Application Support/OrmsteadWorks/Obelon/Agent";
    std::filesystem::create_directories(data);
    std::filesystem::copy_file(test::test_pki().ca_cert, data / "crt");
  }
  std::string path() const { return dir_.path().string(); }

 private:
  test::TempDir dir_;
};

std::string listed_settings(const std::string& platform, const std::string& host_root) {
  test::ScopedEnv root("QOR_HOST_ROOT", host_root);
  const std::string command = std::string(QOR_BINARY_DIR) + "/list-settings --platform " + platform +
                              " --executable /opt/owk/bin/owk-obelon-agent";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "<popen failed>";
  std::string text;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  if (::pclose(pipe) != 0) text += "<list-settings failed>";
  // The host-made User-Agent: value and hash masked; the host root masked.
  std::istringstream lines(text);
  std::string masked;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("qor.Application.Http.UserAgentString\t", 0) == 0) line = "qor.Application.Http.UserAgentString\t<host>";
    for (std::size_t at; (at = line.find(host_root)) != std::string::npos;) line.replace(at, host_root.size(), "<root>");
    masked += line + "\n";
  }
  return masked;
}

std::string golden(const std::string& platform) {
  std::ifstream in(std::string(QOR_SOURCE_DIR) + "/tests/settings/golden/list-settings-" + platform + ".tsv");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(BuiltInSettings, EveryKeyDefaultAndHashMatchesTheGoldenFile) {
  const GoldenHostRoot root;
  for (const std::string platform : {"Darwin", "Linux", "Windows"}) {
    SCOPED_TRACE(platform);
    const std::string expected = golden(platform);
    ASSERT_FALSE(expected.empty()) << "no golden file for " << platform;
    // On a mismatch gtest shows the differing lines.
    EXPECT_EQ(listed_settings(platform, root.path()), expected);
  }
}

}  // namespace
}  // namespace qor

// Every built-in setting (key, default and its hash) pinned per platform:
// the output of the list-settings tool against the golden files beside
// this test. A default written with another kind (an integer for a float,
// say) changes its hash, which the server compares when settings sync, and
// fails here. The User-Agent is made from the host and is masked; the
// agent's own location is fixed.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace qor {
namespace {

std::string listed_settings(const std::string& platform) {
  const std::string command = std::string(QOR_BINARY_DIR) + "/list-settings --platform " + platform +
                              " --executable /opt/owk/bin/owk-obelon-agent";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "<popen failed>";
  std::string text;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  if (::pclose(pipe) != 0) text += "<list-settings failed>";
  // The host-made User-Agent: value and hash masked.
  std::istringstream lines(text);
  std::string masked;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("qor.Application.Http.UserAgentString\t", 0) == 0) line = "qor.Application.Http.UserAgentString\t<host>";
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
  for (const std::string platform : {"Darwin", "Linux", "Windows"}) {
    SCOPED_TRACE(platform);
    const std::string expected = golden(platform);
    ASSERT_FALSE(expected.empty()) << "no golden file for " << platform;
    // On a mismatch gtest shows the differing lines.
    EXPECT_EQ(listed_settings(platform), expected);
  }
}

}  // namespace
}  // namespace qor

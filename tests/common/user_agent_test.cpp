#include "common/qor_user_agent.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "common/qor_errors.hpp"
#include "platform/macos/qor_mac_state.hpp"
#include "platform/qor_PlatformFacts.hpp"
#include "qor_build_config.hpp"
#include "support/qor_fake_platform.hpp"
#include "support/qor_test_support.hpp"

namespace qor {
namespace {

TEST(FormatUserAgentTest, ProductLayoutTable) {
  using Comments = std::optional<std::vector<std::string>>;
  struct Case {
    Comments comments;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, "N/1.0"},
      {std::vector<std::string>{}, "N/1.0"},
      {std::vector<std::string>{"64bit"}, "N/1.0 (64bit)"},
      {std::vector<std::string>{"a", "b", "c"}, "N/1.0 (a; b; c)"},
      {std::vector<std::string>{"a", "", "c"}, "N/1.0 (a; ; c)"},
      {std::vector<std::string>{"", "x"}, "N/1.0 (; x)"},
      {std::vector<std::string>{"x; y", "(z) <w>"}, "N/1.0 (x; y; (z) <w>)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(_format_user_agent("N", "1.0", c.comments), c.expected);
  }
  EXPECT_EQ(_format_user_agent("a b/c", "1 (2)"), "a b/c/1 (2)");  // nothing is escaped
}

class UserAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_all();
    set_system("Darwin", "22.5.0");
    write_licence("{\\rtf1\n\\f0\\b SOFTWARE LICENSE AGREEMENT FOR macOS Ventura\\\n");
    script_sw_vers(kOutput);
  }
  void TearDown() override {
    reset_all();
    set_platform_facts_for_testing(std::nullopt);
  }
  static void reset_all() {
    reset_user_agent_caches_for_testing();
    reset_mac_state_caches_for_testing();
  }
  static void set_system(std::string system, std::string release, int bits = 64) {
    PlatformFacts facts;
    facts.system = std::move(system);
    facts.release = std::move(release);
    facts.machine = "x86_64";
    facts.pointer_bits = bits;
    set_platform_facts_for_testing(facts);
  }
  void write_licence(const std::string& text) {
    const std::filesystem::path file = root_.path() / std::string(MACOS_LICENSE_AGREEMENT_FILE).substr(1);
    std::filesystem::create_directories(file.parent_path());
    test::write_file(file, text);
  }
  void script_sw_vers(const std::string& output) {
    fakes_.runner->script(host_path(SW_VERS_PATH), test::command_result(0, output));
  }
  std::size_t sw_vers_runs() const { return fakes_.runner->calls().size(); }
  static std::string runtime() { return std::string(QOR_BUILD_COMPILER_ID) + "/" + QOR_BUILD_COMPILER_VERSION + " (64bit)"; }

  test::TempDir root_;
  test::ScopedEnv host_root_{"QOR_HOST_ROOT", root_.path().string()};
  test::ScopedFakePlatform fakes_;
  static constexpr const char* kOutput = "ProductName:\tmacOS\nProductVersion:\t13.4.1\nBuildVersion:\t22F82\n";
};

TEST_F(UserAgentTest, ExactTextOnMacOS) {
  EXPECT_EQ(get_obelon_agent_user_agent_product(), "OWK-Obelon-Agent/4.23.0");
  EXPECT_EQ(get_runtime_user_agent_product(), runtime());
  EXPECT_EQ(get_platform_user_agent_product(), "Darwin/22.5.0 (macOS 13.4.1 Ventura; Build 22F82; x86_64)");
  EXPECT_EQ(get_user_agent(),
            "OWK-Obelon-Agent/4.23.0 " + runtime() + " Darwin/22.5.0 (macOS 13.4.1 Ventura; Build 22F82; x86_64)");
}

TEST_F(UserAgentTest, RuntimeCommentIsThePointerWidth) {
  set_system("Darwin", "22.5.0", 32);
  EXPECT_EQ(get_runtime_user_agent_product(),
            std::string(QOR_BUILD_COMPILER_ID) + "/" + QOR_BUILD_COMPILER_VERSION + " (32bit)");
}

TEST_F(UserAgentTest, ComputedOnceAcrossThreadsAndKeptAfterHostChanges) {
  std::vector<std::thread> threads;
  std::vector<std::string> texts(16);
  for (int i = 0; i < 16; ++i) threads.emplace_back([&, i] { texts[i] = get_user_agent(); });
  for (auto& t : threads) t.join();
  for (const std::string& text : texts) EXPECT_EQ(text, texts[0]);
  EXPECT_EQ(sw_vers_runs(), 1u);
  set_system("Darwin", "23.0.0");
  script_sw_vers("ProductName:\tmacOS\nProductVersion:\t14.0\nBuildVersion:\t23A344\n");
  EXPECT_EQ(get_user_agent(), texts[0]);
  EXPECT_EQ(get_platform_user_agent_product(), "Darwin/22.5.0 (macOS 13.4.1 Ventura; Build 22F82; x86_64)");
  EXPECT_EQ(sw_vers_runs(), 1u);
}

TEST_F(UserAgentTest, MissingBuildVersionKeepsFailing) {
  script_sw_vers("ProductName:\tmacOS\nProductVersion:\t13.4.1\n");
  for (int i = 0; i < 2; ++i) {
    try {
      get_user_agent();
      ADD_FAILURE() << "no error";
    } catch (const KeyError& e) {
      EXPECT_STREQ(e.what(), "'BuildVersion'");
    }
  }
  EXPECT_EQ(sw_vers_runs(), 1u);  // the version facts themselves were kept
}

TEST_F(UserAgentTest, UnknownCodenameIsCarried) {
  std::filesystem::remove_all(root_.path() / "System");
  EXPECT_EQ(get_platform_user_agent_product(), "Darwin/22.5.0 (macOS 13.4.1 <Unknown>; Build 22F82; x86_64)");
}

TEST_F(UserAgentTest, UnknownSystemEndsInUnknownPlatform) {
  for (const char* system : {"darwin", "Haiku"}) {
    SCOPED_TRACE(system);
    reset_all();
    set_system(system, "1.0");
    EXPECT_EQ(get_platform_user_agent_product(), "<UnknownPlatform>");
    EXPECT_EQ(get_user_agent(), "OWK-Obelon-Agent/4.23.0 " + runtime() + " <UnknownPlatform>");
  }
  EXPECT_EQ(sw_vers_runs(), 0u);
}

TEST_F(UserAgentTest, StandInHostRoot) {
  test::lay_fake_host_root(root_.path());
  set_default_command_runner_for_testing(std::make_shared<PosixCommandRunner>());
  const std::string text = get_user_agent();
  const std::string head = "OWK-Obelon-Agent/4.23.0 " + runtime() + " Darwin/22.5.0 (";
  EXPECT_EQ(text.rfind(head, 0), 0u) << text;
  EXPECT_EQ(text.find("<Unknown>"), std::string::npos) << text;
  EXPECT_NE(text.find("; Build "), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 9), "; x86_64)") << text;
}

}  // namespace
}  // namespace qor

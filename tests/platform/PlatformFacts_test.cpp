/*
 * Checks how a logical path is mapped below the host root taken from the environment, and that the
 * platform facts can be overridden and restored.
 */
#include "platform/qor_PlatformFacts.hpp"

#include <gtest/gtest.h>

#include "support/qor_test_support.hpp"

namespace qor {
namespace {

TEST(HostPath, PrefixesTheHostRootOnlyWhenSet) {
  struct Case { std::optional<std::string> root; std::string logical; std::string expected; };
  // An empty root counts as unset, and a trailing slash on the root does not double the separator.
  const Case cases[] = {
      {std::nullopt, "/etc/hosts", "/etc/hosts"},
      {"", "/etc/hosts", "/etc/hosts"},
      {"/tmp/root", "/etc/hosts", "/tmp/root/etc/hosts"},
      {"/tmp/root/", "/etc/hosts", "/tmp/root/etc/hosts"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env("QOR_HOST_ROOT", c.root);
    EXPECT_EQ(host_path(c.logical), c.expected) << c.root.value_or("<unset>");
  }
}

TEST(PlatformFacts, ProductAnswersDarwinAndTestsMayOverride) {
  EXPECT_EQ(platform_facts().system, QOR_PLATFORM_SYSTEM);
  EXPECT_EQ(platform_facts().pointer_bits, 64);
  PlatformFacts linux_facts = platform_facts();
  linux_facts.system = "Linux";
  set_platform_facts_for_testing(linux_facts);
  EXPECT_EQ(platform_facts().system, "Linux");
  // Clears the override, which would otherwise still be in force for later tests in this process.
  set_platform_facts_for_testing(std::nullopt);
  EXPECT_EQ(platform_facts().system, QOR_PLATFORM_SYSTEM);
}

}  // namespace
}  // namespace qor

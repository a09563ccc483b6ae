/*
 * Drives the observer bridge through begin, queue_observation, cease_support and cease, with a
 * fake client in place of the real one. A client is used only when the platform facts say Windows
 * and the setting enables it, so tests that need one call pretend_windows first. Queued callables
 * are turned into timestamped lines on the bridge's own thread and end up in FakeClient, while
 * cues published by begin end up in the fixture's list. Both lists are guarded by a mutex, and log
 * lines are checked for the outcome of each step.
 */
#include "cues/qor_AgentObserverInterfaceInstrument.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "common/qor_state.hpp"
#include "common/qor_util.hpp"
#include "platform/qor_PlatformFacts.hpp"
#include "support/qor_fake_core.hpp"
#include "support/qor_test_support.hpp"

namespace qor {
namespace {

using test::LogCapture;

class FakeClient final : public AgentObserverClientAbstract {
 public:
  explicit FakeClient(bool starts) : starts_(starts) {}
  std::optional<bool> begin() override { return starts_; }
  std::optional<bool> cease() override {
    ceased = true;
    return true;
  }
  // The text arrives with a timestamp in front, so the refusal is chosen by the ending: an
  // observation "boom" comes in as a time, a space and "boom".
  void submit_observation(std::optional<std::string> observation) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (observation && observation->ends_with(" boom")) throw RuntimeError("client refused");
    lines.push_back(observation.value_or(""));
  }
  // Returns a copy taken under the lock, so a test can poll it while the bridge's thread still
  // submits.
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
  }
  std::atomic<bool> ceased{false};

 private:
  bool starts_;
  std::mutex mutex;
  std::vector<std::string> lines;
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge->settings = &settings;
    bridge->cue_consumer = [this](CuePtr cue) {
      std::lock_guard<std::mutex> lock(mutex_);
      cues_.push_back(std::move(cue));
    };
  }
  // The platform facts and the durable caches outlive a test, so both are put back; otherwise a
  // later test could still run as Windows.
  void TearDown() override {
    set_platform_facts_for_testing(std::nullopt);
    durable_cache_reset_all();
  }
  void pretend_windows() {
    // Starts from the real facts and changes the system name alone. The caches are reset
    // afterwards so that nothing derived from the earlier facts is reused.
    PlatformFacts facts = platform_facts();
    facts.system = "Windows";
    set_platform_facts_for_testing(facts);
    durable_cache_reset_all();
  }
  std::vector<CuePtr> cues() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cues_;
  }

  // Declared before bridge, which keeps a plain pointer to it, so that it is destroyed after the
  // fixture lets go of the bridge.
  ObelonAgentSettings settings;
  std::shared_ptr<AgentObserverInterfaceInstrument> bridge = std::make_shared<AgentObserverInterfaceInstrument>();
  LogCapture logs;
  std::mutex mutex_;
  std::vector<CuePtr> cues_;
};

TEST_F(BridgeTest, MacPathBeginsAndCeasesWithoutClient) {
  const std::string b = "AgentObserverInterfaceInstrument";
  bridge->begin();
  EXPECT_EQ(logs.count("Begin for " + b + " is Complete with State(Enabled::False)."), 1u);
  settings.set("qor.Observer.Enabled", true);
  bridge->begin();
  EXPECT_EQ(logs.count("Begin for " + b + " is Complete with State(Enabled::True) and Result(UnsupportedPlatform::" +
                       platform_facts().system + ")."),
            1u);
  EXPECT_EQ(logs.count("Begin for " + b + " Progressing."), 2u);
  bool called = false;
  // With no client the callable must not even be invoked, which the called flag shows further
  // down.
  bridge->queue_observation([&] {
    called = true;
    return std::string("x");
  });
  bridge->cease_support();
  bridge->cease(1.0);
  EXPECT_EQ(logs.count("Cease for " + b + " is Complete with ObserverClient(None)."), 1u);
  EXPECT_EQ(logs.count("CeaseSupport for " + b + " is Complete."), 1u);
  EXPECT_FALSE(called);
  EXPECT_FALSE(bridge->thread_started());
  EXPECT_TRUE(cues().empty());

  auto deps = bridge->dependency_list();
  EXPECT_EQ(deps, (std::vector<std::string>{"qor.Observer.Enabled"}));
  // The list comes back by value: adding to this copy leaves the next call with its single entry.
  deps.push_back("changed");
  EXPECT_EQ(bridge->dependency_list().size(), 1u);
  EXPECT_EQ(bridge->facility(), "qor.Observer");
  EXPECT_EQ(bridge->version(), 2);
}

TEST_F(BridgeTest, ClientThatFailsToStartForwardsNothing) {
  pretend_windows();
  settings.set("qor.Observer.Enabled", true);
  auto client = std::make_shared<FakeClient>(false);
  bridge->set_client_factory([client] { return client; });
  bridge->begin();
  EXPECT_EQ(logs.count_containing("Result(ClientBegin::Failed)."), 1u);
  EXPECT_FALSE(bridge->thread_started());
  bridge->cease(1.0);
  // A client whose begin returned false is still ceased, although no thread was started for it.
  EXPECT_TRUE(client->ceased);
  EXPECT_EQ(logs.count("Cease for AgentObserverInterfaceInstrument Progressing with ObserverClient(Cease::True)."), 1u);
  EXPECT_TRUE(cues().empty());
}

TEST_F(BridgeTest, ForwardsObservationsInOrderAndSurvivesFailures) {
  pretend_windows();
  settings.set("qor.Observer.Enabled", true);
  auto client = std::make_shared<FakeClient>(true);
  bridge->set_client_factory([client] { return client; });
  bridge->begin();
  ASSERT_EQ(cues().size(), 1u);
  EXPECT_EQ(cues()[0]->facility, "qor.Observer");
  EXPECT_EQ(cues()[0]->version, 2);
  EXPECT_EQ(cues()[0]->data, Json::object({{"enabled", true}, {"client_process_id", ::getpid()}}));

  bridge->queue_observation([] { return std::string("abc"); });
  bridge->queue_observation([]() -> std::string { throw ObservationCallableAborted("given up"); });
  bridge->queue_observation([]() -> std::string { throw ValueError("bad message"); });
  bridge->queue_observation([] { return std::string("boom"); });
  bridge->queue_observation([] { return std::string("def"); });
  // Five callables are queued but only "abc" and "def" arrive: one aborts, one throws and one is
  // refused by the client. Reaching "def" shows that the thread outlived all three.
  ASSERT_TRUE(test::wait_until([&] { return client->seen().size() == 2; }));
  const auto lines = client->seen();
  EXPECT_TRUE(lines[0].ends_with("+00:00 abc")) << lines[0];
  // An ISO date such as 2023-11-14 takes ten characters, so the T before the time stands at index
  // 10.
  EXPECT_EQ(lines[0].find('T'), 10u);
  EXPECT_TRUE(lines[1].ends_with(" def"));
  EXPECT_EQ(logs.count("ProcessObservation for AgentObserverInterfaceInstrument is Complete with "
                       "UnexpectedException(bad message)."),
            1u);
  EXPECT_EQ(logs.count("ProcessObservation for AgentObserverInterfaceInstrument is Complete with "
                       "UnexpectedException(client refused)."),
            1u);

  bridge->cease_support();
  // Queued after cease_support, so it is turned away with a log line and the client's count stays
  // at two.
  bridge->queue_observation([] { return std::string("late"); });
  EXPECT_EQ(logs.count("QueueObservation for AgentObserverInterfaceInstrument is Complete with State(Queuing::False) "
                       "and Reason(Ceasing)."),
            1u);
  bridge->cease(5.0);
  EXPECT_TRUE(client->ceased);
  EXPECT_EQ(client->seen().size(), 2u);
}

TEST_F(BridgeTest, RestartWithClientStartsAFreshThread) {
  pretend_windows();
  settings.set("qor.Observer.Enabled", true);
  auto client = std::make_shared<FakeClient>(true);
  bridge->set_client_factory([client] { return client; });
  bridge->begin();
  bridge->cease_support();
  bridge->cease(5.0);
  bridge->begin();
  bridge->queue_observation([] { return std::string("again"); });
  ASSERT_TRUE(test::wait_until([&] { return client->seen().size() == 1; }));
  bridge->cease_support();
  bridge->cease(5.0);
  // Each begin with a started client publishes one cue, hence two after the restart.
  EXPECT_EQ(cues().size(), 2u);
}

}  // namespace
}  // namespace qor

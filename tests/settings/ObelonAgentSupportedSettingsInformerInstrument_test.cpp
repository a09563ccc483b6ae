#include "settings/qor_ObelonAgentSupportedSettingsInformerInstrument.hpp"

#include <gtest/gtest.h>

#include <set>

#include "settings/qor_ObelonAgentSettings.hpp"

namespace qor {
namespace {

class KeyedInstrument : public InstrumentAbstract {
 public:
  QOR_CLASS_NAME(KeyedInstrument)
  KeyedInstrument(std::string facility, std::vector<std::string> keys)
      : facility_(std::move(facility)), keys_(std::move(keys)) {}
  std::optional<std::string> facility() const override { return facility_; }
  std::vector<std::string> dependency_list() const override { return keys_; }

 private:
  std::string facility_;
  std::vector<std::string> keys_;
};

class SupportedSettingsInformerTest : public ::testing::Test {
 protected:
  std::shared_ptr<ObelonAgentSupportedSettingsInformerInstrument> informer_ =
      std::make_shared<ObelonAgentSupportedSettingsInformerInstrument>();
  std::vector<CuePtr> cues_;
  void SetUp() override {
    informer_->cue_consumer = [this](CuePtr cue) { cues_.push_back(std::move(cue)); };
  }
};

TEST_F(SupportedSettingsInformerTest, SendsEveryDependencyKeyOnce) {
  InstrumentManager manager;
  manager.add_post_register_hook_provider(&manager);
  manager.register_instrument(std::make_shared<KeyedInstrument>(
      "qor.Auditing.Processes", std::vector<std::string>{"qor.Auditing.Processes.Disabled",
                                                          "qor.Auditing.Processes.IntervalSeconds"}));
  manager.register_instrument(std::make_shared<KeyedInstrument>(
      "qor.Other", std::vector<std::string>{"qor.Auditing.Processes.Disabled", "qor.Containment.Enabled"}));
  manager.register_instrument(informer_);
  ASSERT_EQ(informer_->instrument_manager, &manager);

  (*informer_)();
  ASSERT_EQ(cues_.size(), 1u);
  const CueSchema& cue = *cues_[0];
  EXPECT_EQ(cue.facility, "qor.Informers.Application.Settings.Supported");
  EXPECT_EQ(cue.version, 2);
  ASSERT_TRUE(cue.data.is_array());
  std::multiset<std::string> keys;
  for (const Json& key : cue.data) keys.insert(key.get<std::string>());
  EXPECT_EQ(keys, (std::multiset<std::string>{"qor.Application.Heartbeat.TimeoutSeconds",
                                              "qor.Auditing.Processes.Disabled",
                                              "qor.Auditing.Processes.IntervalSeconds", "qor.Containment.Enabled"}));
  manager.jettison_specific(informer_, 1.0);
}

TEST_F(SupportedSettingsInformerTest, WithoutAManagerNoCueIsSent) {
  (*informer_)();
  EXPECT_TRUE(cues_.empty());
  EXPECT_TRUE(informer_->dependency_list().empty());
  EXPECT_EQ(informer_->facility(), "qor.Informers.Application.Settings.Supported");
}

}  // namespace
}  // namespace qor

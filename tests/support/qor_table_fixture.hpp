// The fixture of the instruments that read a process table and send cues:
// settings, the table (a fake unless the test names another), the
// instrument under test made over it (`consumer`: these are the process
// consumers) and a recorder of the cues it sends, wired in SetUp. Test code
// only.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "settings/qor_ObelonAgentSettings.hpp"
#include "support/qor_fake_core.hpp"
#include "support/qor_fake_platform.hpp"

namespace qor::test {

template <class Instrument, class Table = FakeProcessTable>
class ProcessTableFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    consumer->settings = &settings;
    consumer->cue_consumer = cues.consumer();
  }

  ObelonAgentSettings settings;
  std::shared_ptr<Table> table = std::make_shared<Table>();
  std::shared_ptr<Instrument> consumer = std::make_shared<Instrument>(table);
  CueRecorder cues;
};

}  // namespace qor::test

/*
 * Pins how a producer hands over a cue and what an instrument does by default. _produce_cue asks
 * for the version, then the facility, builds a cue with the data, an id and a timestamp, and
 * passes it to cue_consumer. A throw from the consumer is logged and goes no further, while a
 * throw from version reaches the caller. The remaining tests cover the do-nothing defaults, the
 * comparison of support results by value and the empty answers of the observer client.
 */
#include "core/qor_InstrumentAbstract.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "support/qor_fake_core.hpp"

namespace qor {
namespace {

// Counts the calls to facility so that a test can tell how far _produce_cue came before a failure.
// The counter is mutable because facility is const.
class ProbeProducer : public CueProducerInstrumentAbstract {
 public:
  QOR_CLASS_NAME(ProbeProducer)
  std::optional<std::string> facility() const override {
    ++facility_calls;
    return std::string("qor.Probe");
  }
  std::optional<int> version() const override {
    if (fail_version) throw ValueError("no version");
    return 2;
  }
  bool fail_version = false;
  mutable int facility_calls = 0;
};

// Overrides nothing but its name, so the tests see the default consumer and the default version.
class BareProducer : public CueProducerInstrumentAbstract {
 public:
  QOR_CLASS_NAME(BareProducer)
};

class PlainInstrument : public InstrumentAbstract {
 public:
  QOR_CLASS_NAME(PlainInstrument)
};

TEST(CueProducerTest, RecordingConsumerGetsCueWithFacilityVersionAndData) {
  auto producer = std::make_shared<ProbeProducer>();
  std::vector<CuePtr> got;
  producer->cue_consumer = [&](CuePtr cue) { got.push_back(std::move(cue)); };
  producer->_produce_cue(Json{{"Name", "x"}});
  // An ASSERT, because indexing got[0] in an empty vector would be undefined.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->facility, "qor.Probe");
  EXPECT_EQ(got[0]->version, Json(2));
  EXPECT_EQ(got[0]->data, (Json{{"Name", "x"}}));
  EXPECT_FALSE(got[0]->id.empty());
  EXPECT_FALSE(got[0]->timestamp.empty());
}

TEST(CueProducerTest, FailingConsumerIsLoggedAndTheNextCueGoesToTheSameConsumer) {
  test::LogCapture log;
  auto producer = std::make_shared<ProbeProducer>();
  int calls = 0;
  std::vector<CuePtr> seen;
  producer->cue_consumer = [&](CuePtr cue) {
    // The cue is stored before the throw, since the expected log line is built from the summary of
    // seen[0].
    seen.push_back(cue);
    if (++calls == 1) throw std::runtime_error("queue closed");
  };
  EXPECT_NO_THROW(producer->_produce_cue(Json{{"n", 1}}));
  // The second cue must reach the same consumer: a failure neither unwires it nor puts the default
  // in its place.
  EXPECT_NO_THROW(producer->_produce_cue(Json{{"n", 2}}));
  ASSERT_EQ(calls, 2);
  const std::string expected = "Call to CueConsumer with Cue(" + seen[0]->summary() +
                               ") resulted in Failure with UnexpectedException(queue closed).";
  EXPECT_EQ(log.count(expected), 1u);
  // The successful hand-over writes only a (switched-off) verbose line.
  EXPECT_EQ(log.count_containing("Call to CueConsumer"), 1u);
}

TEST(CueProducerTest, UnwiredProducerLogsOneDefaultConsumerLine) {
  test::LogCapture log;
  auto producer = std::make_shared<BareProducer>();
  producer->_produce_cue(Json{{"k", "v"}});
  const auto messages = log.messages();
  std::size_t lines = 0;
  for (const auto& m : messages) {
    // rfind with position 0 tests for a prefix, and a line with that prefix is long enough for the
    // substr below not to underflow.
    if (m.rfind("Default CueConsumer Called with Cue(", 0) == 0) {
      ++lines;
      EXPECT_EQ(m.substr(m.size() - 2), ").");
      EXPECT_NE(m.find("<qor_CueSchema.CueSchema with Id("), std::string::npos) << m;
    }
  }
  EXPECT_EQ(lines, 1u);
}

// The count of zero facility calls fixes the order: version is asked first, and its failure leaves
// no cue, no hand-over and no log line about the consumer.
TEST(CueProducerTest, FailingVersionPropagatesBeforeFacilityAndConsumer) {
  test::LogCapture log;
  auto producer = std::make_shared<ProbeProducer>();
  producer->fail_version = true;
  bool consumed = false;
  producer->cue_consumer = [&](CuePtr) { consumed = true; };
  EXPECT_THROW(producer->_produce_cue(Json::object()), ValueError);
  EXPECT_FALSE(consumed);
  EXPECT_EQ(producer->facility_calls, 0);
  EXPECT_EQ(log.count_containing("CueConsumer"), 0u);
}

// A producer without a version still delivers its cue, with a JSON null in the version field.
TEST(CueProducerTest, DefaultVersionGivesNullVersion) {
  auto producer = std::make_shared<BareProducer>();
  CuePtr got;
  producer->cue_consumer = [&](CuePtr cue) { got = cue; };
  producer->_produce_cue(Json::object());
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->version.is_null());
}

TEST(InstrumentAbstractTest, DefaultsDoNothingAndTextFormIsIdentification) {
  auto plain = std::make_shared<PlainInstrument>();
  EXPECT_FALSE(plain->facility().has_value());
  EXPECT_TRUE(plain->dependency_list().empty());
  // Neither begin nor cease may throw, whether the timeout is zero, very short or very long, and
  // the pair can be repeated on one instrument.
  for (double t : {0.0, 0.003, 3000.0}) {
    plain->begin();
    plain->cease(t);
  }
  (*plain)();
  EXPECT_EQ(plain->py_repr(), "PlainInstrument");
  EXPECT_EQ(py_sprintf("X(%s)", *plain), "X(PlainInstrument)");
}

TEST(InstrumentSupportCheckResultTest, ConstantsCompareByValue) {
  // Equality takes in the reason as well as the flag, so two obstructed results with different
  // reasons differ.
  EXPECT_EQ(InstrumentSupportCheckResult_Obstructed(std::nullopt), (InstrumentSupportCheckResult{false, std::nullopt}));
  EXPECT_EQ(InstrumentSupportCheckResult_Supported, (InstrumentSupportCheckResult{true, std::nullopt}));
  EXPECT_EQ(InstrumentSupportCheckResult_Obstructed("Host Platform is Not Windows").reason,
            "Host Platform is Not Windows");
  EXPECT_NE(InstrumentSupportCheckResult_Obstructed("a"), InstrumentSupportCheckResult_Obstructed("b"));
}

TEST(ObserverInterfacesTest, DefaultClientBeginAnswersNone) {
  AgentObserverClientAbstract client;
  EXPECT_FALSE(client.begin().has_value());
  EXPECT_FALSE(client.cease().has_value());
  client.submit_observation("x");
}

}  // namespace
}  // namespace qor

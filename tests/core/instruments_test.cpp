/*
 * Exercises the instrument registry with a small made-up table of rows, then with the agent's own
 * table, and last with a real InstrumentManager that registers part of it. A sequence is pulled
 * with next, which creates instruments on demand, logs what it passes and returns null at the end,
 * so creation counts and log lines move only with the pulls. The made-up rows cover a plain type,
 * a refused one and one that yields a batch. Two closing tests pin the readable names and the
 * support lines built from class names.
 */
#include "core/qor_instruments.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/qor_InstrumentManager.hpp"
#include "cues/qor_TipSetProviderInstrument.hpp"
#include "instruments/qor_BlacklistedBinaryNameProcessAuditingInstrument.hpp"
#include "instruments/qor_OutboundConnectionAuditingInstrument.hpp"
#include "instruments/qor_ProcessAuditingProviderInstrument.hpp"
#include "instruments/qor_ProcessBranchAggregateInstruments.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"
#include "support/qor_fake_core.hpp"
#include "support/qor_test_support.hpp"

namespace qor {
namespace {

// Shared by all row types: a static member of the template would be a separate counter for each
// name.
int g_created = 0;

// Each name makes a type of its own, since the static kClassName has to differ from row to row.
template <const char* Name>
class RowInstrument : public InstrumentAbstract {
 public:
  static constexpr std::string_view kClassName = Name;
  std::string_view class_name() const override { return kClassName; }
  RowInstrument() { ++g_created; }
};

// Named arrays, because a string literal can't be a template argument.
constexpr char kFirst[] = "CuePrefilteringProviderInstrument";
constexpr char kSecond[] = "CueSendingInstrumentSupport";
constexpr char kGated[] = "PowerShellProcessAuditingInstrument";
constexpr char kSeed[] = "HoneyPortSeedInstrument";
constexpr char kLast[] = "ContainmentInstrument";

// Refuses on any host, with the reason that the log line has to show. The plain rows have no such
// check and are yielded without a support line.
class GatedInstrument : public RowInstrument<kGated> {
 public:
  static InstrumentSupportCheckResult check_support(ObelonAgentSettings&) {
    return InstrumentSupportCheckResult_Obstructed("Host Platform is Not Windows");
  }
};

class SeedInstrument : public RowInstrument<kSeed> {
 public:
  static int ranges;
  // Makes one instance for each call, then returns null. The number of ranges is copied when the
  // generator is made, so a later change of the static doesn't reach it. The count sits behind a
  // shared_ptr because a lambda's own copies are const when it is called, and so that copies of
  // the generator count down together.
  static InstrumentGenerator batch_iter(ObelonAgentSettings&, const Json&) {
    auto left = std::make_shared<int>(ranges);
    return [left]() -> InstrumentPtr {
      // The test reads the count before lowering it: with 3 ranges the calls see 3, 2 and 1 and
      // create, and the fourth sees 0 and ends the batch. With 0 ranges the first call already
      // returns null.
      if ((*left)-- <= 0) return nullptr;
      return std::make_shared<SeedInstrument>();
    };
  }
};
int SeedInstrument::ranges = 0;

// The order matters to the tests: two rows share a category, then come a refused row and a batch
// that may be empty, so a category can be reached without yielding anything.
std::vector<InstrumentRow> rows() {
  return {make_row<RowInstrument<kFirst>>("Application"), make_row<RowInstrument<kSecond>>("Application"),
          make_row<GatedInstrument>("Auditing"), make_row<SeedInstrument>("Deception"),
          make_row<RowInstrument<kLast>>("Countermeasures")};
}

class InstrumentsTest : public ::testing::Test {
 protected:
  InstrumentSequence sequence() {
    // The greeting callable isn't used until the first pull; building the sequence logs nothing.
    return iter_instruments(settings, rows(), [] { return Json::object(); }, [] { return std::string("Hello."); });
  }
  // The fixture is new for each test but these statics are not: ranges left at 3 would add seeds
  // to a later test's list.
  void SetUp() override {
    g_created = 0;
    SeedInstrument::ranges = 0;
  }
  test::LogCapture log;
  ObelonAgentSettings settings;
};

TEST_F(InstrumentsTest, CreatesOneInstancePerRequestAndLogsCategoriesWhenReached) {
  InstrumentSequence seq = sequence();
  EXPECT_EQ(g_created, 0);
  EXPECT_TRUE(log.messages().empty());
  auto first = seq.next();
  EXPECT_EQ(first->class_name(), kFirst);
  EXPECT_EQ(g_created, 1);
  // The first pull also writes the opening lines, with the greeting, before it reaches the first
  // row. The second row shares that row's category, so its pull logs nothing.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Register Instrument Category(Cross-Platform) Progressing.",
                                                      "Register Instrument(Personality) Progressing.", "Hello.",
                                                      "Register Instrument(Personality) resulted in Complete.",
                                                      "Register Instrument Category(Application) Progressing."}));
  log.clear();
  EXPECT_EQ(seq.next()->class_name(), kSecond);
  EXPECT_TRUE(log.messages().empty());
  // The gated row is not supported: its line is logged, the next row yields.
  EXPECT_EQ(seq.next()->class_name(), kLast);
  // One pull passes three categories. Auditing is logged although its only row is refused, and
  // Deception although its batch is empty.
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"Register Instrument Category(Auditing) Progressing.",
                                      "Power Shell Process Auditing is Not Supported with Reason(Host Platform is Not "
                                      "Windows).",
                                      "Register Instrument Category(Deception) Progressing.",
                                      "Register Instrument Category(Countermeasures) Progressing."}));
  // The end is stable: pulling again gives null and doesn't start over.
  EXPECT_EQ(seq.next(), nullptr);
  EXPECT_EQ(seq.next(), nullptr);
}

TEST_F(InstrumentsTest, BatchRowsPassEveryInstanceThrough) {
  SeedInstrument::ranges = 3;
  InstrumentSequence seq = sequence();
  std::vector<std::string> names;
  while (auto next = seq.next()) names.push_back(std::string(next->class_name()));
  // A batch is drained in its place, before the next row is reached, and the refused row leaves no
  // gap.
  EXPECT_EQ(names, (std::vector<std::string>{kFirst, kSecond, kSeed, kSeed, kSeed, kLast}));
}

TEST_F(InstrumentsTest, TwoSequencesMakeTheirOwnInstances) {
  InstrumentSequence one = sequence();
  InstrumentSequence two = sequence();
  auto a = one.next();
  auto b = two.next();
  // The same row serves both sequences, yet each gets its own object and keeps its own position.
  EXPECT_NE(a, b);
  EXPECT_EQ(a->class_name(), b->class_name());
}

TEST_F(InstrumentsTest, AFailingRowEndsTheSequence) {
  std::vector<InstrumentRow> failing = rows();
  // Only the second row fails, so the first pull still succeeds and rows remain behind the
  // failure.
  failing[1].create = []() -> InstrumentPtr { throw ValueError("constructor failed"); };
  InstrumentSequence seq =
      iter_instruments(settings, failing, [] { return Json::object(); }, [] { return std::string("Hello."); });
  EXPECT_NE(seq.next(), nullptr);
  EXPECT_THROW(seq.next(), ValueError);
  // The throw ends the sequence for good: a caller that catches it and pulls again gets null, not
  // the rows that follow.
  EXPECT_EQ(seq.next(), nullptr);
}

TEST_F(InstrumentsTest, AgentRegistryYieldsItsRowsInOrder) {
  InstrumentSequence seq = iter_instruments(settings);
  std::vector<std::string> names;
  while (InstrumentPtr instrument = seq.next()) names.emplace_back(instrument->class_name());
  // The prefilter and the cue sender come first, so every later producer
  // sees them; the PowerShell consumer is Windows-only and never registered here.
  const std::vector<std::string> expected = {
      "CuePrefilteringProviderInstrument",        "CueSendingInstrumentSupport",
      "TipSetProviderInstrument",                 "ObelonAgentHeartbeatInstrument",
      "ObelonAgentUpdateInstrument",
      "ObelonAgentSupportedSettingsInformerInstrument",
      "AgentObserverInterfaceInstrument",         "HostNameInformerInstrument",
      "ConnectedUsersInformerInstrument",         "HostPlatformInformerInstrument",
      "NetworkInterfaceInformerInstrument",       "HostNetworkUsageInformerInstrument",
      "ProcessBranchAggregateConsumerInstrument", "OutboundConnectionAuditingInstrument",
      "ListeningPortAuditingInstrument",          "ProcessAuditingProviderInstrument",
      "ProtectionRuleHandlingProcessAuditingInstrument", "BlacklistedBinaryNameProcessAuditingInstrument",
      "HoneyPortAggregatorInstrument",
      // One seed per range of the default "qor.Honeyport.RangeTupleList".
      "HoneyPortSeedInstrument",                  "HoneyPortSeedInstrument",
      "HoneyPortSeedInstrument",                  "HoneyPortSeedInstrument",
      "HoneyPortSeedInstrument",                  "ContainmentInstrument",
      "ContainmentWatcherInstrument",
      "MemoryProfiler"};
  // The whole list is compared, so a row added, moved or removed in the registry must be matched
  // here, and so must a change in the number of default ranges.
  EXPECT_EQ(names, expected);
  // A category is logged when it is entered, not for each row, so one line stands for all its
  // instruments.
  EXPECT_EQ(log.count("Register Instrument Category(Application) Progressing."), 1u);
  EXPECT_EQ(log.count("Register Instrument Category(Informers) Progressing."), 1u);
  EXPECT_EQ(log.count("Register Instrument Category(Countermeasures) Progressing."), 1u);
  EXPECT_EQ(log.count_containing("Message from Obelon: "), 1u);
}

// The agent's own registry, in its registration order, through the
// shutdown's ordering rule: every facility ceases after each facility whose
// instruments feed it; the honey-port listeners (registered after their
// aggregator) therefore cease before it, so its last report comes after
// their last attempt.
TEST_F(InstrumentsTest, TheAgentsFacilitiesCeaseAfterTheFacilitiesThatFeedThem) {
  InstrumentSequence seq = iter_instruments(settings);
  InstrumentManager::FacilityList registered;
  while (InstrumentPtr instrument = seq.next()) {
    if (dynamic_cast<InstrumentSupportProvider*>(instrument.get()) != nullptr) continue;  // ceased last of all
    const auto facility = instrument->facility();
    // Groups by facility in the order of first appearance, which a sorted map would lose.
    // Instruments without a facility share one group, as two empty optionals compare equal.
    auto it = std::find_if(registered.begin(), registered.end(), [&](const auto& f) { return f.first == facility; });
    if (it == registered.end()) {
      registered.emplace_back(facility, std::vector<InstrumentPtr>{});
      // Taken anew because emplace_back may move the vector's storage and leave the old iterator
      // dangling.
      it = registered.end() - 1;
    }
    it->second.push_back(instrument);
  }
  const InstrumentManager::FacilityList ordered = InstrumentManager::cease_order(registered);
  // The ordering may only rearrange: a facility it dropped would otherwise slip through the pair
  // checks below, which skip absent ones.
  ASSERT_EQ(ordered.size(), registered.size());
  // Gives the index of a facility, or ordered.size() if it isn't in the list.
  const auto position = [&ordered](const std::optional<std::string>& facility) {
    for (std::size_t i = 0; i < ordered.size(); ++i) {
      if (ordered[i].first == facility) return i;
    }
    return ordered.size();
  };
  std::size_t feeding = 0;
  for (const auto& [facility, instruments] : ordered) {
    for (const InstrumentPtr& instrument : instruments) {
      for (const std::string& fed : instrument->feeds_list()) {
        // Leaves out feeds to a facility that isn't in the list and feeds within one facility,
        // which no order between facilities could satisfy.
        if (position(fed) == ordered.size() || fed == facility) continue;
        ++feeding;
        EXPECT_LT(position(facility), position(fed)) << facility.value_or("None") << " feeds " << fed;
      }
    }
  }
  // Without this count the loops would pass even if no instrument declared a feed.
  EXPECT_GT(feeding, 0u);
  EXPECT_LT(position("qor.Honeyport.ConnectionAttempt.Listener"), position("qor.Honeyport.ConnectionAttempt.Aggregation"));
}

// Branch detection as the agent assembles it: the registry's own rows for
// the tip sets, the branch consumer, its two producers and the process
// auditing provider, registered in registry order through a real manager.
// Each link is made by a registration hook; if one stopped firing, branch
// detection would be off with only a debug line to show for it.
TEST(AgentRegistry, BranchDetectionIsWiredAndReadyOnceRegistered) {
  // Declared ahead of the settings and the manager: the variable is set before either is built,
  // and as locals are destroyed in reverse order, the directory outlasts them.
  test::TempDir root;
  test::ScopedEnv host_root("QOR_HOST_ROOT", root.path().string());
  ObelonAgentSettings settings;
  InstrumentManager manager;
  // Both providers are added before the first registration, so that each instrument registered
  // below meets their hooks.
  manager.add_post_register_hook_provider(&settings);
  manager.add_post_register_hook_provider(&manager);
  // Picks rows out of the real registry instead of building the instruments by hand, so they are
  // registered in the order the agent uses.
  const std::set<std::string_view> wanted{
      TipSetProviderInstrument::kClassName, ProcessBranchAggregateConsumerInstrument::kClassName,
      OutboundConnectionAuditingInstrument::kClassName, ProcessAuditingProviderInstrument::kClassName,
      BlacklistedBinaryNameProcessAuditingInstrument::kClassName};
  std::vector<InstrumentPtr> registered;
  InstrumentSequence seq = iter_instruments(settings);
  while (InstrumentPtr instrument = seq.next()) {
    if (!wanted.count(instrument->class_name())) continue;
    manager.register_instrument(instrument);
    registered.push_back(instrument);
  }
  // Stops here if a wanted instrument didn't come, because find would return an empty pointer and
  // the checks below dereference its result.
  ASSERT_EQ(registered.size(), wanted.size());
  // The pointer argument only carries the type, so callers pass a cast null that is never read.
  // The first registered instrument that casts to the type is returned.
  const auto find = [&registered]<class T>(T*) {
    for (const InstrumentPtr& instrument : registered)
      if (auto typed = std::dynamic_pointer_cast<T>(instrument)) return typed;
    return std::shared_ptr<T>();
  };
  const auto tipsets = find(static_cast<TipSetProviderInstrument*>(nullptr));
  const auto consumer = find(static_cast<ProcessBranchAggregateConsumerInstrument*>(nullptr));
  const auto outbound = find(static_cast<OutboundConnectionAuditingInstrument*>(nullptr));
  const auto auditing = find(static_cast<ProcessAuditingProviderInstrument*>(nullptr));
  const auto blacklisted = find(static_cast<BlacklistedBinaryNameProcessAuditingInstrument*>(nullptr));

  // Compares pointers, not names: each link must lead to the very instance registered above.
  EXPECT_EQ(consumer->tipper_instrument, tipsets);
  EXPECT_EQ(outbound->process_branch_aggregate_consumer, consumer);
  EXPECT_EQ(blacklisted->process_branch_aggregate_consumer, consumer);
  EXPECT_TRUE(consumer->ready_to_consume_process_branch_aggregate());
  EXPECT_TRUE(blacklisted->ready_to_consume_process());
  // This link runs the other way: the provider holds the list of its consumers, so the list is
  // searched for the instrument.
  const auto collected = auditing->consumers();
  EXPECT_TRUE(std::any_of(collected.begin(), collected.end(),
                          [&](const ProcessConsumerRef& ref) { return ref.instrument == blacklisted; }));
  // A generous join: the auditing thread's pass must end before the test
  // program's statics go.
  manager.jettison_all(60.0);
}

TEST(InstrumentName, ReadableNames) {
  // A final "Instrument" is dropped once and a space goes before each later capital. Runs of
  // capitals are split too, so TCP becomes T C P, while a word "Instrument" in the middle stays. A
  // name that is nothing but the suffix ends up empty.
  const std::pair<const char*, const char*> cases[] = {
      {"ProcessAuditingProviderInstrument", "Process Auditing Provider"},
      {"CueSendingInstrumentSupport", "Cue Sending Instrument Support"},
      {"MemoryProfiler", "Memory Profiler"},
      {"TCPProbeInstrument", "T C P Probe"},
      {"InstrumentInstrument", "Instrument"},
      {"fooBarInstrument", "foo Bar"},
      {"Instrument", ""},
  };
  for (const auto& [name, readable] : cases) EXPECT_EQ(_get_instrument_name(name), readable) << name;
}

TEST(InstrumentSupport, SupportLines) {
  test::LogCapture log;
  ObelonAgentSettings settings;
  // Carries a class name and no support check, which counts as supported.
  InstrumentRow plain;
  plain.class_name = "HostNameInformerInstrument";
  EXPECT_TRUE(check_and_report_support(plain, settings));
  // A reason given with a supported result isn't printed. For an unsupported one, an empty reason
  // and a missing one give the same short line, without the "with Reason" part.
  report_support("X", InstrumentSupportCheckResult{true, "ignored"});
  report_support("Y", InstrumentSupportCheckResult{false, ""});
  report_support("Z", InstrumentSupportCheckResult{false, std::nullopt});
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Host Name Informer is Supported.", "X is Supported.",
                                                      "Y is Not Supported.", "Z is Not Supported."}));
}

}  // namespace
}  // namespace qor

// The branch consumer: binding, readiness, hand-off, the lazy tests and the
// branch builds over a fake process table.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/qor_json.hpp"
#include "common/qor_mapping.hpp"
#include "common/qor_state.hpp"
#include "instruments/qor_ProcessBranchAggregateInstruments.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"
#include "support/qor_fake_core.hpp"
#include "support/qor_fake_platform.hpp"
#include "support/qor_table_fixture.hpp"

namespace qor {
namespace {
namespace branch_consumer_test {

using Consumer = ProcessBranchAggregateConsumerInstrument;
using Names = std::optional<std::vector<std::string>>;

// A tip set provider with fixed answers, so a test decides by itself which addresses are held and
// under which names.
class FixedTipper : public TipSetProviderInstrument {
 public:
  std::map<std::string, std::vector<std::string>> held;
  // The lookup is by exact text, so two spellings of one IPv6 address are separate keys. An
  // address that is not held gives an empty list.
  std::vector<std::string> query_all(std::string_view address) const override {
    const auto it = held.find(std::string(address));
    return it == held.end() ? std::vector<std::string>{} : it->second;
  }
};

// The two instruments differ in their base: this one implements the producer interface and can be
// given a consumer, while the one below is a plain instrument that the registration hook has to
// leave alone.
class Producer : public Instrument<Producer, ProcessBranchAggregateProducerInstrumentAbstract> {
 public:
  static constexpr std::string_view kClassName = "TestBranchProducer";
};
class Bystander : public Instrument<Bystander, InstrumentAbstract> {
 public:
  static constexpr std::string_view kClassName = "TestBystander";
};

// Builds a record that has not been read from the table. A null name stands for the default
// "proc<pid>", so this helper cannot make a nameless record. The full name follows the pid even
// when another name is given.
ProcessSchemaPtr record(int pid, Json ppid, Json name = nullptr) {
  auto p = std::make_shared<ProcessSchema>();
  p->process_id = pid;
  p->parent_process_id = std::move(ppid);
  p->name = name.is_null() ? Json("proc" + std::to_string(pid)) : std::move(name);
  p->full_name = "/usr/bin/proc" + std::to_string(pid);
  p->command_line = Json::array({"proc"});
  return p;
}

// A null address gives a connection without a remote end, while an empty string gives a remote end
// whose address is empty. The attribution test needs both, since they are separate ways of having
// no address to check.
ConnectionSchema outbound(Json remote_address) {
  ConnectionSchema c{"tcp", "ESTABLISHED", FullAddressSchema{"10.0.0.2", 50000}, std::nullopt, std::nullopt};
  if (!remote_address.is_null()) c.remote = FullAddressSchema{std::move(remote_address), 443};
  return c;
}

// Lists ids in the aggregate's own iteration order, which is the order of adding, so the build
// tests can check order as well as membership.
std::vector<int> pids_of(const ProcessBranchAggregate& aggregate) {
  std::vector<int> out;
  for (const auto& member : aggregate) out.push_back(member->process_id.get<int>());
  return out;
}

// Spy filters: every call is logged as "<filter>:<pid>[/<parent pid>]";
// each selects when its predicate says so and names itself.
struct Spies {
  // The four filters write to one list, so a test can see the order of calls across filters and
  // not just within one.
  std::vector<std::string> calls;
  std::function<bool(const std::optional<std::string>&)> remote_selects = [](auto&) { return false; };
  std::function<bool(const ProcessSchema&)> outbound_selects = [](auto&) { return false; };
  std::function<bool(const ProcessSchema&, const ProcessSchema*)> parent_selects = [](auto&, auto*) { return false; };
  std::function<bool(const ProcessSchema&)> name_selects = [](auto&) { return false; };

  int count(const std::string& call) const { return static_cast<int>(std::count(calls.begin(), calls.end(), call)); }

  // The filters capture this object by pointer and look up the predicates at each call. A test can
  // therefore change a predicate after installing, but the object must outlive the consumer's use
  // of its filters.
  void install(Consumer& consumer) {
    // This local lambda is captured by copy in the filters below; a reference to it would dangle
    // as soon as install returns.
    const auto pid = [](const ProcessSchema* p) { return p ? py_str(p->process_id) : std::string("None"); };
    // Binding the spies directly takes the place of begin(), so these tests need neither a tip set
    // provider nor settings.
    consumer.bind_filters_for_testing(
        std::make_shared<const RemoteAddressFilter>([this](const std::optional<std::string>& address) {
          calls.push_back("remote:" + address.value_or("None"));
          // The address is put into the attribution name, so a test can tell which connection a
          // name was given for.
          const bool yes = remote_selects(address);
          return yes ? BlacklistedRemoteAddressFromOutboundConnectionFilterResult::Retain(
                           "r", std::vector<std::string>{"Tip " + address.value_or("")})
                     : BlacklistedRemoteAddressFromOutboundConnectionFilterResult::Discard("r");
        }),
        std::make_shared<const ExecutableWithOutboundConnectionFilter>([this, pid](const ProcessSchema* p) {
          calls.push_back("outbound:" + pid(p));
          return outbound_selects(*p) ? BlacklistedExecutableWithOutboundConnectionFilterResult::Retain(
                                            "o", std::vector<std::string>{"Outbound"})
                                      : BlacklistedExecutableWithOutboundConnectionFilterResult::Discard("o");
        }),
        std::make_shared<const ParentOfChildFilter>(
            [this, pid](const std::optional<std::string>& address, const ProcessSchema* child, const ProcessSchema* parent) {
              calls.push_back("parent:" + pid(child) + "/" + pid(parent) + "@" + address.value_or("None"));
              return parent_selects(*child, parent)
                         ? BlacklistedParentOfChildWithOutboundConnectionFilterResult::Retain(
                               "p", std::vector<std::string>{"Parent"})
                         : BlacklistedParentOfChildWithOutboundConnectionFilterResult::Discard("p");
            }),
        std::make_shared<const ExecutableFilter>([this, pid](const ProcessSchema* p) {
          calls.push_back("name:" + pid(p));
          return name_selects(*p) ? BlacklistedExecutableFilterResult::Retain("n", std::vector<std::string>{"Name"})
                                  : BlacklistedExecutableFilterResult::Discard("n");
        }));
  }
};

class ConsumerTest : public test::ProcessTableFixture<Consumer> {
 protected:
  // The provider is handed over only on request, so a test that skips this call sees a consumer
  // that cannot bind.
  void with_tipper() { consumer->tipper_instrument = tipper; }

  std::shared_ptr<FixedTipper> tipper = std::make_shared<FixedTipper>();
};

// ------------------------------------------------------------------ binding

TEST_F(ConsumerTest, ClassFactsAndDependencies) {
  EXPECT_EQ(consumer->facility(), "qor.Auditing.ProcessBranch");
  EXPECT_EQ(consumer->version(), 2);
  EXPECT_EQ(consumer->identification(), "ProcessBranchAggregateConsumerInstrument");
  // The keys are compared as a list, so their order is part of the check as well as their names.
  EXPECT_EQ(consumer->dependency_list(),
            (std::vector<std::string>{"qor.Filtering.OutboundConnections.RemoteAddressWhitelist",
                                      "qor.Filtering.OutboundConnections.ProcessBinaryBlacklist",
                                      "qor.Filtering.OutboundConnections.ProcessCommandWhitelist",
                                      "qor.Filtering.OutboundConnections.ParentProcessBinaryBlacklist",
                                      "qor.Filtering.OutboundConnections.ChildProcessBinaryWhitelist",
                                      "qor.Filtering.ProcessAuditing.ProcessBinaryNameBlacklist"}));
}

TEST_F(ConsumerTest, WithoutTipSetProviderBeginBindsNothing) {
  test::LogCapture capture;
  EXPECT_FALSE(consumer->ready_to_consume_process_branch_aggregate());
  // A missing provider is not an exception: begin() logs the failure and returns. The second call
  // shows that this is not remembered, as the message is logged again.
  consumer->begin();
  consumer->begin();
  EXPECT_EQ(capture.count("Begin for ProcessBranchAggregateConsumerInstrument is Complete with Result(Failure) and "
                          "Reason(Tipper Instrument is None)."),
            2u);
  EXPECT_FALSE(consumer->ready_to_consume_process_branch_aggregate());
  EXPECT_EQ(consumer->_filter_for_blacklisted_remote_address_from_outbound_connection(), nullptr);
  EXPECT_EQ(consumer->_filter_for_blacklisted_executable(), nullptr);
}

TEST_F(ConsumerTest, ReadinessBeforeBeginAfterBeginAndAfterCease) {
  with_tipper();
  // A provider alone is not enough; the consumer becomes ready once begin() has bound its filters.
  EXPECT_FALSE(consumer->ready_to_consume_process_branch_aggregate());
  consumer->begin();
  EXPECT_TRUE(consumer->ready_to_consume_process_branch_aggregate());
  consumer->cease(0.0);
  // Ceasing leaves the filters bound, so a producer can still hand over work between a cease and
  // the next begin.
  EXPECT_TRUE(consumer->ready_to_consume_process_branch_aggregate());
  // Readiness is worked out from the current state: dropping the provider makes it false although
  // the filters are still bound.
  consumer->tipper_instrument = nullptr;
  EXPECT_FALSE(consumer->ready_to_consume_process_branch_aggregate());
}

TEST_F(ConsumerTest, BlacklistsAreBoundLowerCasedWhitelistsAsGiven) {
  // Fixing the platform facts makes the outcome independent of the host that runs the test. The
  // caches are reset after the source is swapped so that no earlier answer is used.
  PlatformFacts darwin;
  darwin.system = "Darwin";
  set_state_facts_source_for_testing([darwin] { return darwin; });
  reset_state_caches_for_testing();
  settings.set("qor.Filtering.OutboundConnections.RemoteAddressWhitelist", Json::array({"2001:DB8::1"}));
  settings.set("qor.Filtering.OutboundConnections.ProcessBinaryBlacklist", Json::array({"Foo.EXE"}));
  settings.set("qor.Filtering.OutboundConnections.ProcessCommandWhitelist", Json::array({"/opt/Foo .*"}));
  settings.set("qor.Filtering.OutboundConnections.ParentProcessBinaryBlacklist", Json::array({"BASH"}));
  settings.set("qor.Filtering.OutboundConnections.ChildProcessBinaryWhitelist", Json::array({"Curl"}));
  settings.set("qor.Filtering.ProcessAuditing.ProcessBinaryNameBlacklist", Json::array({"Nc.Exe"}));
  // The provider holds both spellings, so only the whitelist can make a difference: the spelling
  // written there is spared and the lower-case one is selected.
  tipper->held["2001:DB8::1"] = {"Tor Exit Node List"};
  tipper->held["2001:db8::1"] = {"Tor Exit Node List"};
  with_tipper();
  consumer->begin();

  const auto remote = *consumer->_filter_for_blacklisted_remote_address_from_outbound_connection();
  EXPECT_FALSE(remote("2001:DB8::1").selected);  // the whitelist entry as written
  EXPECT_TRUE(remote("2001:db8::1").selected);

  const auto outbound = *consumer->_filter_for_blacklisted_executable_with_outbound_connection();
  // The blacklist entry "Foo.EXE" and the name "FOO.exe" are different texts that meet once both
  // are lower-cased to "foo.exe".
  auto foo = record(5, 1, "FOO.exe");
  foo->command_line = Json::array({"/opt/Foo", "-x"});
  EXPECT_FALSE(outbound(foo.get()).selected);  // spared by the whitelist, case kept
  // The whitelist pattern "/opt/Foo .*" is matched with its case kept, so "/opt/foo -x" no longer
  // fits it and the same process is selected.
  foo->command_line = Json::array({"/opt/foo", "-x"});
  EXPECT_TRUE(outbound(foo.get()).selected);

  const auto parent = *consumer->_filter_for_blacklisted_parent_of_child_with_outbound_connection();
  // The parent matches because the blacklist entry "BASH" is lowered to "bash"; whether the pair
  // is selected then depends on the child's whitelist alone.
  const auto bash = record(1, 0, "bash");
  const auto curl = record(5, 1, "Curl");
  // "Curl" lowers to "curl", which the whitelist entry "Curl" is not.
  EXPECT_TRUE(parent("198.51.100.7", curl.get(), bash.get()).selected);

  const auto name = *consumer->_filter_for_blacklisted_executable();
  EXPECT_TRUE(name(record(6, 1, "NC.EXE").get()).selected);
  // The facts source and the caches are process-wide, so they are put back for the tests that run
  // after this one.
  set_state_facts_source_for_testing(nullptr);
  reset_state_caches_for_testing();
}

TEST_F(ConsumerTest, RemoteAddressFilterAsksTheProvidersTipSets) {
  auto provider = std::make_shared<TipSetProviderInstrument>();
  // Uses the real provider instead of the fixed one. The middle tip set has no body, and it must
  // neither break the query nor add its name.
  provider->_install_tipset_list(
      {std::make_shared<const TipSet>("tor_exitnode_list", "Tor Exit Node List", "/tor",
                                      TipSetBody({"198.51.100.7", "203.0.113.1"})),
       std::make_shared<const TipSet>("moss_heron", "Moss Heron", "/moss", std::nullopt),
       std::make_shared<const TipSet>("quillbarn_banlist", "Quillbarn Banlist", "/q", TipSetBody({"198.51.100.7"}))});
  // The hook is what gives the provider to the consumer, so it has to run before begin(), which
  // binds nothing without a provider.
  provider->post_register_hook(*consumer);
  ASSERT_EQ(consumer->tipper_instrument, provider);
  settings.set("qor.Filtering.OutboundConnections.RemoteAddressWhitelist", Json::array({"203.0.113.1"}));
  consumer->begin();
  const auto remote = *consumer->_filter_for_blacklisted_remote_address_from_outbound_connection();
  const auto held = remote("198.51.100.7");
  EXPECT_TRUE(held.selected);
  // One address can be held by several tip sets; the names of all holders are returned in the
  // order in which the sets were installed.
  EXPECT_EQ(held.attributions, Names(std::vector<std::string>{"Tor Exit Node List", "Quillbarn Banlist"}));
  // This address is in the first tip set as well, so the reason shows that the whitelist wins over
  // a tip set that holds the address.
  EXPECT_EQ(remote("203.0.113.1").reason, "RemoteAddress:\"203.0.113.1\" is Whitelisted");
  EXPECT_EQ(remote("192.0.2.1").reason, "RemoteAddress:\"192.0.2.1\" is not Blacklisted");
}

TEST_F(ConsumerTest, RebindReplacesEachFilterWhole) {
  with_tipper();
  settings.set("qor.Filtering.ProcessAuditing.ProcessBinaryNameBlacklist", Json::array({"nc"}));
  consumer->begin();
  // Keeping the shared pointer keeps the old filter alive after the rebind, as a producer in the
  // middle of a call would do.
  const auto before = consumer->_filter_for_blacklisted_executable();
  settings.set("qor.Filtering.ProcessAuditing.ProcessBinaryNameBlacklist", Json::array({"ncat"}));
  consumer->cease(1.0);
  consumer->begin();
  const auto after = consumer->_filter_for_blacklisted_executable();
  // A rebind puts a new filter object in place and does not edit the old one. A caller therefore
  // sees either the old list or the new one in full, never a mixture.
  EXPECT_NE(before, after);
  const auto nc = record(7, 1, "nc");
  EXPECT_TRUE((*before)(nc.get()).selected);  // an old binding held by a caller keeps its list
  EXPECT_FALSE((*after)(nc.get()).selected);
}

TEST_F(ConsumerTest, AFailingKeyStopsBeginAtItsStep) {
  with_tipper();
  // A number is not a usable list, so binding this key throws. It belongs to the third filter,
  // which places the failure in the middle of begin().
  settings.set("qor.Filtering.OutboundConnections.ParentProcessBinaryBlacklist", Json(5));
  EXPECT_ANY_THROW(consumer->begin());
  // Filters are bound one after another and there is no rollback: the two before the failing key
  // stay bound, while the failing one and the one after it stay null.
  EXPECT_NE(consumer->_filter_for_blacklisted_remote_address_from_outbound_connection(), nullptr);
  EXPECT_NE(consumer->_filter_for_blacklisted_executable_with_outbound_connection(), nullptr);
  EXPECT_EQ(consumer->_filter_for_blacklisted_parent_of_child_with_outbound_connection(), nullptr);
  EXPECT_EQ(consumer->_filter_for_blacklisted_executable(), nullptr);
  // Two bound filters are not enough; the consumer is ready only when the four of them are there.
  EXPECT_FALSE(consumer->ready_to_consume_process_branch_aggregate());
  // Mended, the next begin binds all four.
  settings.set("qor.Filtering.OutboundConnections.ParentProcessBinaryBlacklist", Json::array({"bash"}));
  consumer->begin();
  EXPECT_TRUE(consumer->ready_to_consume_process_branch_aggregate());
}

TEST_F(ConsumerTest, HookGivesItselfToProducersOnly) {
  auto producer = std::make_shared<Producer>();
  auto bystander = std::make_shared<Bystander>();
  // A producer starts without a consumer, so the pointer seen later can only come from the hook.
  EXPECT_EQ(producer->process_branch_aggregate_consumer, nullptr);
  EXPECT_EQ(producer->facility(), std::nullopt);
  // The bystander has nowhere to store a consumer; the hook has to recognise that and return
  // without failing.
  consumer->post_register_hook(*bystander);
  consumer->post_register_hook(*producer);
  EXPECT_EQ(producer->process_branch_aggregate_consumer, consumer);
  auto other = std::make_shared<Consumer>();
  other->post_register_hook(*producer);
  // The last consumer to run its hook wins: an earlier one is replaced without an error.
  EXPECT_EQ(producer->process_branch_aggregate_consumer, other);
}

// ----------------------------------------------------------------- hand-off

TEST_F(ConsumerTest, OneCuePerSourceId) {
  ProcessBranchAggregate aggregate;
  aggregate.add_process_schema(record(1, 0));
  aggregate.add_process_schema(record(10, 1));
  aggregate.add_process_schema(record(11, 10));
  aggregate.add_process_schema(record(20, 1));

  (*consumer)(SourceProcessIds{}, aggregate);
  // With no source ids there is nothing to report, so no cue is sent even though the aggregate has
  // members.
  EXPECT_TRUE(cues.cues().empty());

  (*consumer)(SourceProcessIds{20, 10, 99}, aggregate);
  const auto sent = cues.cues();
  ASSERT_EQ(sent.size(), 3u);
  // The ids were given as 20, 10, 99 but the cues come in ascending order. The branch of 10 is
  // itself, its parent 1 and its child 11; its sibling 20 is left out. Id 99 is not a member, yet
  // it still gets a cue, with an empty process list.
  const std::vector<std::pair<int, std::vector<int>>> expected{{10, {10, 1, 11}}, {20, {20, 1}}, {99, {}}};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const Json cue = sent[i]->as_dict();
    EXPECT_EQ(cue["facility"], "qor.Auditing.ProcessBranch");
    EXPECT_EQ(cue["version"], 2);
    EXPECT_EQ(cue["data"]["suspicious_pid"], expected[i].first);
    std::vector<int> pids;
    for (const Json& p : cue["data"]["processes"]) pids.push_back(p["process_id"].get<int>());
    EXPECT_EQ(pids, expected[i].second);
  }
}

// --------------------------------------------------------------- the tests

TEST_F(ConsumerTest, OutboundTestRunsOneFilterPerItemAskedFor) {
  Spies spies;
  spies.install(*consumer);
  const auto child = record(300, 200);
  const auto parent = record(200, 100);

  // The predicates are set to select everything so that each request stops at the very next
  // filter; this makes the calls countable one by one.
  spies.remote_selects = [](auto&) { return true; };
  spies.outbound_selects = [](auto&) { return true; };
  spies.parent_selects = [](auto&, auto*) { return true; };
  FilterSelections all = consumer->yield_filter_selected_for_outbound_connection("198.51.100.7", child, parent);
  EXPECT_TRUE(spies.calls.empty());  // nothing runs before it is asked
  // Asking for an item runs filters until one selects. Here the first already does, so the other
  // two have not been called yet.
  EXPECT_TRUE(all.next());
  EXPECT_EQ(spies.calls, std::vector<std::string>{"remote:198.51.100.7"});
  EXPECT_TRUE(all.next());
  EXPECT_EQ(spies.calls.back(), "outbound:300");
  EXPECT_TRUE(all.next());
  EXPECT_EQ(spies.calls.back(), "parent:300/200@198.51.100.7");
  // The fourth request finds the sequence finished and runs no filter again, which the unchanged
  // count of three confirms.
  EXPECT_FALSE(all.next());
  EXPECT_EQ(spies.calls.size(), 3u);

  // Only the last filter selects: one item, after all three ran.
  spies.calls.clear();
  spies.remote_selects = [](auto&) { return false; };
  spies.outbound_selects = [](auto&) { return false; };
  // The parent predicate still selects, and the parent record is null this time: the third filter
  // is asked all the same and is given None.
  FilterSelections last = consumer->yield_filter_selected_for_outbound_connection("198.51.100.7", child, nullptr);
  EXPECT_TRUE(last.next());
  EXPECT_EQ(spies.calls.size(), 3u);
  EXPECT_EQ(spies.calls.back(), "parent:300/None@198.51.100.7");
  EXPECT_FALSE(last.next());

  // Nothing selects: no item.
  spies.calls.clear();
  spies.parent_selects = [](auto&, auto*) { return false; };
  // When nothing selects, any() has to go through the three filters before it can answer no. An
  // early yes would leave the later filters uncalled.
  EXPECT_FALSE(consumer->yield_filter_selected_for_outbound_connection("198.51.100.7", child, parent).any());
  EXPECT_EQ(spies.calls.size(), 3u);

  // No attribution is put on the records by a test.
  EXPECT_EQ(child->attributions, std::nullopt);
}

TEST_F(ConsumerTest, BlacklistedTestYieldsAtMostOneItem) {
  Spies spies;
  spies.install(*consumer);
  // Selecting by name lets one spy answer yes for the first record and no for the second without
  // being set up again.
  spies.name_selects = [](const ProcessSchema& p) { return p.name == "nc"; };
  FilterSelections hit = consumer->yield_filter_selected_for_blacklisted_process(record(5, 1, "nc"));
  EXPECT_TRUE(hit.next());
  EXPECT_FALSE(hit.next());
  EXPECT_FALSE(consumer->yield_filter_selected_for_blacklisted_process(record(6, 1, "ls")).any());
  // Two calls for two records: the second request on the finished sequence did not run the filter
  // again, and the outbound filters take no part in this test.
  EXPECT_EQ(spies.calls, (std::vector<std::string>{"name:5", "name:6"}));
}

TEST_F(ConsumerTest, TestsOnAnUnboundConsumerFail) {
  // Creating the selections does not fail, because no filter is touched until an item is asked
  // for. The missing binding shows up at next().
  FilterSelections selections = consumer->yield_filter_selected_for_blacklisted_process(record(5, 1));
  EXPECT_THROW(selections.next(), TypeError);
}

// ------------------------------------------------------------ attributions

TEST_F(ConsumerTest, AttributionTargets) {
  Spies spies;
  spies.install(*consumer);
  // One address is deliberately not selected, so the test can tell a connection that was checked
  // and left alone from one that was never checked.
  spies.remote_selects = [](const std::optional<std::string>& a) { return a && *a != "203.0.113.9"; };
  spies.parent_selects = [](auto&, auto*) { return true; };
  spies.outbound_selects = [](auto&) { return true; };
  spies.name_selects = [](auto&) { return true; };
  auto process = record(300, 200);
  // Of the five connections, the second has no remote end and the third has an empty address;
  // neither is passed to a filter.
  process->connections = std::vector<ConnectionSchema>{outbound("198.51.100.7"), outbound(nullptr), outbound(""),
                                                       outbound("203.0.113.9"), outbound("198.51.100.8")};
  const auto parent = record(200, 100);
  ProcessSchema& same = consumer->_apply_attributions(*process, parent.get());
  // The record is changed in place and returned by reference, so callers keep working with the
  // object they passed in.
  EXPECT_EQ(&same, process.get());
  // For each usable connection the remote filter runs first and the parent filter second, even
  // when the first did not select, as for 203.0.113.9. The two process-level filters follow once,
  // after the connections.
  EXPECT_EQ(spies.calls, (std::vector<std::string>{
                             "remote:198.51.100.7", "parent:300/200@198.51.100.7", "remote:203.0.113.9",
                             "parent:300/200@203.0.113.9", "remote:198.51.100.8", "parent:300/200@198.51.100.8",
                             "outbound:300", "name:300"}));
  const auto& c = *process->connections;
  // A remote match belongs to the connection that caused it and is not copied to the process; the
  // other connections keep their own state.
  EXPECT_EQ(c[0].attributions, Names(std::vector<std::string>{"Tip 198.51.100.7"}));
  EXPECT_EQ(c[1].attributions, std::nullopt);
  EXPECT_EQ(c[2].attributions, std::nullopt);
  EXPECT_EQ(c[3].attributions, std::nullopt);
  EXPECT_EQ(c[4].attributions, Names(std::vector<std::string>{"Tip 198.51.100.8"}));
  // The parent-of-child names go to the process, once however often given.
  EXPECT_EQ(process->attributions, Names(std::vector<std::string>{"Parent", "Outbound", "Name"}));

  // A record without connections meets the two process-level filters only.
  spies.calls.clear();
  spies.outbound_selects = [](auto&) { return false; };
  spies.name_selects = [](auto&) { return false; };
  auto lone = record(5, 1);
  consumer->_apply_attributions(*lone, nullptr);
  EXPECT_EQ(spies.calls, (std::vector<std::string>{"outbound:5", "name:5"}));
  // When no filter selects, the field stays unset instead of becoming an empty list.
  EXPECT_EQ(lone->attributions, std::nullopt);
}

// ------------------------------------------------------------------ builds

class BuildTest : public ConsumerTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, because the table and the consumer used below belong to it.
    ConsumerTest::SetUp();
    // The table is the chain 1, 100, 200, 300, 301, 302 plus 400 as a second child of 100, so a
    // build around 300 has ancestors, descendants and one unrelated relative that must stay out.
    for (auto [pid, ppid] : std::vector<std::pair<int, int>>{{1, 0}, {100, 1}, {200, 100}, {300, 200}, {301, 300},
                                                              {302, 301}, {400, 100}}) {
      table->add(pid, ppid);
    }
    spies.install(*consumer);
    // Process 300 alone is selected by default, so a name on any other record would show that
    // attributions reached the wrong one.
    spies.outbound_selects = [](const ProcessSchema& p) { return p.process_id == 300; };
  }
  Spies spies;
};

TEST_F(BuildTest, OutboundBuildOrderPairsAndTargets) {
  // The supplied records carry names the fake table does not use, so they can be told apart from
  // records read from the table.
  auto source = record(300, 200, "supplied300");
  source->connections = std::vector<ConnectionSchema>{outbound("198.51.100.7")};
  spies.remote_selects = [](auto&) { return true; };
  auto supplied_parent = record(200, 100, "supplied200");
  // The relatives are found through this live process, while the source's own data comes from the
  // supplied record.
  const Process live = Process::open(table, 300);
  ProcessBranchAggregatePtr result = consumer->aggregate_from_process_schema_for_outbound_addresses(
      std::make_shared<ProcessBranchAggregate>(), live, source, supplied_parent);
  // The order is the source, its parent, the remaining ancestors up to 1, then the descendants.
  // Process 400 is missing because it hangs from 100 and is not on the line through 300.
  EXPECT_EQ(pids_of(*result), (std::vector<int>{300, 200, 100, 1, 301, 302}));
  EXPECT_EQ(result->get_by_process_id(300), source);  // the very records supplied
  EXPECT_EQ(result->get_by_process_id(200), supplied_parent);
  // The connection filters run first, for the one connection of the source, and are given the
  // supplied parent. After that each record meets the outbound filter and the name filter, in the
  // order in which the records joined.
  EXPECT_EQ(spies.calls, (std::vector<std::string>{"remote:198.51.100.7", "parent:300/200@198.51.100.7",
                                                   "outbound:300", "name:300", "outbound:200", "name:200",
                                                   "outbound:100", "name:100", "outbound:1", "name:1", "outbound:301",
                                                   "name:301", "outbound:302", "name:302"}));
  EXPECT_EQ(source->attributions, Names(std::vector<std::string>{"Outbound"}));
  EXPECT_EQ((*source->connections)[0].attributions, Names(std::vector<std::string>{"Tip 198.51.100.7"}));
  EXPECT_EQ(result->get_by_process_id(200)->attributions, std::nullopt);
  // The parent pairs: each record with its parent from the gathered records.
  for (const auto& [member, parent] : result->yield_child_and_parent()) {
    // Process 1 names 0 as its parent, which is not in the table, so it alone has no parent
    // record.
    if (member->process_id == 1) EXPECT_EQ(parent, nullptr);
    else EXPECT_NE(parent, nullptr);
  }
  // The branch of the source reads back in the same order.
  std::vector<int> branch;
  for (const auto& m : result->get_branch_by_source_process_id(300)) branch.push_back(m->process_id.get<int>());
  EXPECT_EQ(branch, (std::vector<int>{300, 200, 100, 1, 301, 302}));
}

TEST_F(BuildTest, OutboundBuildWithoutOrWithSelfParentRecord) {
  const Process live = Process::open(table, 300);
  // A null aggregate is allowed and makes the build start a new one. Without a parent record, 200
  // is read from the live table along with the other ancestors.
  auto result = consumer->aggregate_from_process_schema_for_outbound_addresses(nullptr, live, record(300, 200), nullptr);
  EXPECT_EQ(pids_of(*result), (std::vector<int>{300, 200, 100, 1, 301, 302}));
  EXPECT_EQ(result->get_by_process_id(200)->name, "proc200");  // the live parent joined with the ancestors
  // A parent record with the source's own id adds no second member: the id is already taken, and
  // the real parent 200 is still found through the live process.
  auto self = record(300, 300, "self");
  auto again = consumer->aggregate_from_process_schema_for_outbound_addresses(nullptr, live, record(300, 200), self);
  EXPECT_EQ(pids_of(*again), (std::vector<int>{300, 200, 100, 1, 301, 302}));
}

TEST_F(BuildTest, SharedAncestorsAreFilteredOnce) {
  auto pass = std::make_shared<ProcessBranchAggregate>();
  auto first = consumer->aggregate_from_process_schema_for_outbound_addresses(pass, Process::open(table, 300),
                                                                               record(300, 200), nullptr);
  // Remembered here because 100 is also an ancestor of the second source; the second build must
  // not change what the first one stored.
  const auto ancestor_attributions = first->get_by_process_id(100)->attributions;
  spies.outbound_selects = [](auto&) { return true; };  // would now name every record it meets
  // Process 400 shares the ancestors 100 and 1 with the first build, so it is the one new member,
  // and it is added at the end.
  auto second = consumer->aggregate_from_process_schema_for_outbound_addresses(first, Process::open(table, 400),
                                                                                record(400, 100), nullptr);
  EXPECT_EQ(second, first);  // a non-empty aggregate is extended in place
  EXPECT_EQ(pids_of(*second), (std::vector<int>{300, 200, 100, 1, 301, 302, 400}));
  // The name filter is counted across both builds. A shared ancestor filtered again would show a
  // count of 2.
  for (const std::string pid : {"1", "100", "200", "300", "301", "302", "400"})
    EXPECT_EQ(spies.count("name:" + pid), 1) << pid;
  // The outbound filter would now select 100 as well, so unchanged attributions prove that an
  // existing member is not filtered a second time.
  EXPECT_EQ(second->get_by_process_id(100)->attributions, ancestor_attributions);
  EXPECT_EQ(second->get_by_process_id(400)->attributions, Names(std::vector<std::string>{"Outbound"}));
}

TEST_F(BuildTest, EmptyDominantAggregateIsReplaced) {
  auto empty = std::make_shared<ProcessBranchAggregate>();
  auto result = consumer->aggregate_from_process_schema_for_outbound_addresses(empty, Process::open(table, 301),
                                                                                record(301, 300), nullptr);
  // An empty aggregate passed in is not filled: the build returns a new one and leaves the given
  // one empty. Callers must therefore go on with the returned pointer and not with their own.
  EXPECT_NE(result, empty);
  EXPECT_EQ(empty->size(), 0u);
  EXPECT_EQ(pids_of(*result), (std::vector<int>{301, 300, 200, 100, 1, 302}));

  auto given = std::make_shared<ProcessBranchAggregate>();
  // One unrelated record makes the aggregate non-empty, which is enough for it to be extended in
  // place. The new members then follow 999.
  given->add_process_schema(record(999, 1));
  auto extended = consumer->aggregate_from_process_schema_for_outbound_addresses(given, Process::open(table, 302),
                                                                                  record(302, 301), nullptr);
  EXPECT_EQ(extended, given);
  EXPECT_EQ(pids_of(*extended), (std::vector<int>{999, 302, 301, 300, 200, 100, 1}));
}

TEST_F(BuildTest, RelativeGoneBetweenListingAndReadingIsPassedOver) {
  // The relatives are listed with ppid reads; a relative's record is read
  // with its command line. `fail` runs when `pid`'s record is read.
  const auto when_record_read = [this](int pid, std::function<void()> fail) {
    table->on_read([this, pid, fail](int read_pid) {
      // The table has already logged the read when this hook runs, so the last entry is the read
      // in progress. Testing for the command line lets the listing go through and makes only the
      // record read fail.
      if (read_pid == pid && table->reads().back().attrs.has(ProcessAttribute::Cmdline)) fail();
    });
  };
  // Process 301 disappears after the listing, so its child 302 is already known and still joins
  // the branch although its parent is missing.
  when_record_read(301, [this] { table->remove(301); });
  auto result = consumer->aggregate_from_process_schema_for_outbound_addresses(nullptr, Process::open(table, 300),
                                                                                record(300, 200), nullptr);
  EXPECT_EQ(pids_of(*result), (std::vector<int>{300, 200, 100, 1, 302}));

  // A relative that became a zombie likewise.
  table->add(301, 300);
  when_record_read(100, [] { throw ZombieProcess(100); });
  auto without_zombie = consumer->aggregate_from_process_schema_for_outbound_addresses(
      nullptr, Process::open(table, 300), record(300, 200), nullptr);
  // An ancestor that fails is skipped without cutting the walk: 1 lies above the zombie 100 and is
  // still included.
  EXPECT_EQ(pids_of(*without_zombie), (std::vector<int>{300, 200, 1, 301, 302}));

  // Any other failure still ends the build.
  when_record_read(302, [] { throw AccessDenied(302); });
  // A denied read is no sign that the process has ended, so it is passed on to the caller instead
  // of quietly giving a shorter branch.
  EXPECT_THROW((void)consumer->aggregate_from_process_schema_for_outbound_addresses(nullptr, Process::open(table, 300),
                                                                                     record(300, 200), nullptr),
               AccessDenied);
  table->on_read(nullptr);
}

// A source that ends before its relatives are listed (at either listing)
// raises NoSuchProcess and leaves the caller's aggregate and the records it
// offered as they were.
TEST_F(BuildTest, OutboundBuildOfAnEndedSourceLeavesTheAggregate) {
  // The two rounds end the source at different moments, because the ancestors and the descendants
  // are listed in separate steps and either listing can find it gone.
  for (const bool at_descendants : {false, true}) {
    SCOPED_TRACE(at_descendants ? "ends before its descendants are listed" : "ends before its ancestors are listed");
    auto pass = std::make_shared<ProcessBranchAggregate>();
    // The aggregate must not be empty here: an empty one is replaced and would stay untouched in
    // any case, which would prove nothing.
    pass->add_process_schema(record(999, 1));
    // Opened before the hook is set, since the hook removes 300 as soon as a matching read
    // happens.
    const Process live = Process::open(table, 300);
    // Selecting every record means that any filtering before the failure would leave a name on the
    // source, which the check below would notice.
    spies.outbound_selects = [](auto&) { return true; };
    // Ends at once, or while its ancestors are listed (as its parent is read).
    table->on_read([this, at_descendants](int pid) {
      // In the first round any read ends the source. In the second it ends when 200 is read
      // without its command line, which happens while the ancestors are being listed.
      if (!at_descendants || (pid == 200 && !table->reads().back().attrs.has(ProcessAttribute::Cmdline)))
        table->remove(300);
    });
    auto source = record(300, 200);
    EXPECT_THROW((void)consumer->aggregate_from_process_schema_for_outbound_addresses(pass, live, source, nullptr),
                 NoSuchProcess);
    EXPECT_EQ(pids_of(*pass), (std::vector<int>{999}));
    EXPECT_EQ(source->attributions, std::nullopt);
    table->on_read(nullptr);
    // The source is put back because the second round opens it again from the same table.
    table->add(300, 200);
  }
}

TEST_F(BuildTest, BlacklistedBuildAroundALiveProcess) {
  spies.name_selects = [](const ProcessSchema& p) { return p.process_id == 301; };
  auto source = record(301, 300, "nc");
  // This build is given no live process and finds it through the record's id, so the source must
  // still be running at this point.
  auto result = consumer->aggregate_from_process_schema_for_blacklisted_process(source);
  EXPECT_EQ(pids_of(*result), (std::vector<int>{301, 300, 200, 100, 1, 302}));
  EXPECT_EQ(result->get_by_process_id(301), source);
  EXPECT_EQ(source->attributions, Names(std::vector<std::string>{"Name"}));
  // The supplied source is the first record to be filtered, before the relatives read from the
  // table.
  EXPECT_EQ(spies.calls.front(), "outbound:301");

  // A source that has ended fails before any record is filtered.
  spies.calls.clear();
  table->remove(302);
  EXPECT_THROW((void)consumer->aggregate_from_process_schema_for_blacklisted_process(record(302, 301)), NoSuchProcess);
  EXPECT_TRUE(spies.calls.empty());
}

// The record's start time must be the live process's: a pid handed to
// another process since the scan is not reported as the recorded one.
TEST_F(BuildTest, BlacklistedBuildRefusesAPidThatWasReused) {
  const auto started_at = [](double create_time) {
    // The production formatter makes the text, so the comparison cannot fail over a mere
    // difference in notation.
    return isoformat_process_create_time(Json{{"create_time", create_time}});
  };
  auto reused = record(301, 300, "nc");
  // The record says 1296 while the live process started at 1301, so the id now belongs to another
  // process. It is treated like one that has ended, and no filter runs.
  reused->create_time = started_at(1301.0 - 5.0);  // the fake table's 301 started at 1301
  EXPECT_THROW((void)consumer->aggregate_from_process_schema_for_blacklisted_process(reused), NoSuchProcess);
  EXPECT_TRUE(spies.calls.empty());

  auto same = record(301, 300, "nc");
  // An equal start time lets the build go on. The records in the test above have no start time and
  // are accepted as well, so the comparison is made only when the record carries one.
  same->create_time = started_at(1301.0);
  EXPECT_EQ(pids_of(*consumer->aggregate_from_process_schema_for_blacklisted_process(same)),
            (std::vector<int>{301, 300, 200, 100, 1, 302}));
}

// Whitelists from the settings that are null, no list, or hold entries that
// are no text: both branch builds go on with the real filters, and only the
// text entries spare anything.
TEST_F(ConsumerTest, ABadWhitelistNeverFailsABranchBuild) {
  PlatformFacts darwin;
  darwin.system = "Darwin";
  set_state_facts_source_for_testing([darwin] { return darwin; });
  reset_state_caches_for_testing();
  // The parent 200 is named "proc200" by the table, which is what the parent blacklist below
  // matches.
  for (auto [pid, ppid] : std::vector<std::pair<int, int>>{{1, 0}, {200, 1}, {300, 200}, {301, 300}}) table->add(pid, ppid);
  settings.set("qor.Filtering.OutboundConnections.ProcessBinaryBlacklist", Json::array({"proc300"}));
  settings.set("qor.Filtering.OutboundConnections.ParentProcessBinaryBlacklist", Json::array({"proc200"}));
  settings.set("qor.Filtering.ProcessAuditing.ProcessBinaryNameBlacklist", Json::array({"proc300"}));
  const std::string by_parent = "Ormstead Works Executable with Outbound Connections and Specific Parent Blacklist";
  const std::string by_command = "Ormstead Works Executable with Outbound Connections Blacklist";
  const std::string by_name = "Ormstead Works Executable Blacklist";
  struct Case {
    const char* name;
    Json command_whitelist;
    Json child_whitelist;
    std::vector<std::string> attributions;
  };
  // A whitelist that is not a list spares nothing, even when its text or key would fit: "proc" as
  // plain text leaves the three names in place. In the last case the 7 and the null are ignored,
  // while "proc" spares the command and "proc300" spares the child, so just the name blacklist
  // remains.
  const std::vector<Case> cases{
      {"null", nullptr, nullptr, {by_parent, by_command, by_name}},
      {"text", "proc", "proc300", {by_parent, by_command, by_name}},
      {"number", 7, 7, {by_parent, by_command, by_name}},
      {"mapping", Json::object({{"proc", 1}}), Json::object({{"proc300", 1}}), {by_parent, by_command, by_name}},
      {"entries that are no text", Json::array({7, "proc"}), Json::array({nullptr, "proc300"}), {by_name}},
  };
  with_tipper();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stored as they are (the settings refuse such values from outside).
    settings.set("qor.Filtering.OutboundConnections.ProcessCommandWhitelist", c.command_whitelist);
    settings.set("qor.Filtering.OutboundConnections.ChildProcessBinaryWhitelist", c.child_whitelist);
    // The filters take their lists when they are bound, so begin() has to run again for each case;
    // a cease beforehand is not needed.
    consumer->begin();
    ASSERT_TRUE(consumer->ready_to_consume_process_branch_aggregate());

    auto blacklisted = record(300, 200, "proc300");
    // The parent filter is asked once per connection, so without this connection its name could
    // not appear. The provider holds no address here, so the connection adds no tip.
    blacklisted->connections = std::vector<ConnectionSchema>{outbound("198.51.100.7")};
    ProcessBranchAggregatePtr branch;
    ASSERT_NO_THROW(branch = consumer->aggregate_from_process_schema_for_blacklisted_process(blacklisted));
    EXPECT_EQ(pids_of(*branch), (std::vector<int>{300, 200, 1, 301}));
    // The names stand in the order in which the filters run: parent of child, outbound, then name.
    EXPECT_EQ(blacklisted->attributions, Names(c.attributions));

    // A new record is needed because the first build has already written its names onto the other
    // one, and merging would hide a filter that no longer selects.
    auto outbound_source = record(300, 200, "proc300");
    outbound_source->connections = std::vector<ConnectionSchema>{outbound("198.51.100.7")};
    ASSERT_NO_THROW(branch = consumer->aggregate_from_process_schema_for_outbound_addresses(
                        nullptr, Process::open(table, 300), outbound_source, nullptr));
    // No parent record was supplied to this build, yet the parent name is expected: the parent
    // filter works with the live parent 200 that the build read itself.
    EXPECT_EQ(outbound_source->attributions, Names(c.attributions));
  }
  // Undoes the change of the platform facts, which would otherwise reach the tests that follow.
  set_state_facts_source_for_testing(nullptr);
  reset_state_caches_for_testing();
}

// ------------------------------------------------------------- concurrency

TEST_F(ConsumerTest, RebindingWhileTwoProducersCall) {
  with_tipper();
  tipper->held["198.51.100.7"] = {"Moss Heron"};
  settings.set("qor.Filtering.ProcessAuditing.ProcessBinaryNameBlacklist", Json::array({"nc"}));
  consumer->begin();
  table->add(1, 0);
  table->add(50, 1);
  // Both values are shared between the main thread and the two producers, hence the atomics. The
  // lambda captures by reference, so the threads have to be joined before these locals go away.
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  auto producer = [&](int which) {
    while (!stop.load()) {
      // A producer asks for readiness on every round, as rebinding goes on the whole time; a round
      // that finds the consumer not ready is not counted.
      if (!consumer->ready_to_consume_process_branch_aggregate()) continue;
      // Each round makes its own record because the filters write attributions into it. A record
      // shared by the two threads would be changed by both at once.
      auto schema = record(50, 1, "nc");
      schema->connections = std::vector<ConnectionSchema>{outbound("198.51.100.7")};
      // The first producer takes the outbound path and the second the blacklisted path, so the
      // four filters are in use while they are being replaced.
      if (which == 0) {
        (void)consumer->yield_filter_selected_for_outbound_connection("198.51.100.7", schema, nullptr).any();
        auto aggregate = consumer->aggregate_from_process_schema_for_outbound_addresses(
            nullptr, Process::open(table, 50), schema, nullptr);
        (*consumer)(SourceProcessIds{50}, *aggregate);
      } else {
        if (consumer->yield_filter_selected_for_blacklisted_process(schema).any()) {
          auto aggregate = consumer->aggregate_from_process_schema_for_blacklisted_process(schema);
          (*consumer)(SourceProcessIds{50}, *aggregate);
        }
      }
      // Counted at the end of a round, so the total stands for completed calls and not for
      // attempts.
      rounds.fetch_add(1);
    }
  };
  std::thread a(producer, 0);
  std::thread b(producer, 1);
  // The entry switches between "nc" and "NC", which are lowered to the same text. The filter
  // object changes 200 times, but the process "nc" is selected under either binding, so the
  // blacklisted path keeps sending cues.
  for (int i = 0; i < 200; ++i) {
    settings.set("qor.Filtering.ProcessAuditing.ProcessBinaryNameBlacklist",
                 Json::array({i % 2 ? "nc" : "NC"}));
    consumer->cease(0.0);
    consumer->begin();
  }
  // The rebinding loop may end before the producers have done much, so the test waits for 50
  // rounds. The limit of 60 seconds turns a stuck producer into a failed check below instead of an
  // endless wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (rounds.load() < 50 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // The flag is set before the joins, since a producer leaves its loop only when it sees it; the
  // checks then run with no other thread active.
  stop = true;
  a.join();
  b.join();
  EXPECT_GE(rounds.load(), 50);
  EXPECT_FALSE(cues.cues().empty());
}

}  // namespace branch_consumer_test
}  // namespace
}  // namespace qor

// Containment end to end: the real settings object, server interface and
// libcurl transport against the management-server double on 127.0.0.1, the
// two containment instruments restarted on every stored change of their
// dependencies (as the instrument manager does, on the storing thread), and
// the macOS entry points on a laid host root with the stand-in pfctl.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/qor_json.hpp"
#include "instruments/qor_ContainmentInstrument.hpp"
#include "platform/qor_CommandRunner.hpp"
#include "platform/qor_HostResolver.hpp"
#include "platform/qor_PlatformFacts.hpp"
#include "server/qor_ObelonClientTokenManager.hpp"
#include "server/qor_ObelonServerInterface.hpp"
#include "server_double/qor_ServerDouble.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"
#include "support/qor_fake_core.hpp"
#include "support/qor_fake_platform.hpp"
#include "support/qor_test_support.hpp"
#include "support/qor_test_tls.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;
using test::ServerDouble;

// Discards every cue it is handed, so cues queued by the server interface end here and the double
// sees no cue traffic from this sender.
class ContainmentE2eSender : public ServerCueSenderKind {
 public:
  void queue_cue(std::shared_ptr<const CueSchema>) override {}
};

// Each fact is a callable returning a constant, so what the token manager reports about the host
// does not depend on the machine running the test.
EnrolmentHostFacts containment_e2e_host_facts() {
  EnrolmentHostFacts facts;
  facts.fqdn = [] { return std::optional<std::string>("mac-e2e.corp.example"); };
  facts.operating_system = [] { return std::string("Darwin/23.4.0 (macOS 14.4 Sonoma; Build 23E214; x86_64)"); };
  facts.ipv4_addresses = [] { return std::vector<std::string>{"127.0.0.1"}; };
  facts.application_version = [] { return std::string("OWK-Obelon-Agent/4.23.0"); };
  return facts;
}

class ContainmentEndToEnd : public ::testing::Test {
 protected:
  // Builds from the outside in: host root, command runner, running server double, server
  // interface, instruments, and last the change handler. Nothing is begun here, so each test
  // chooses its settings and scripted reply before the first check-in.
  void SetUp() override {
    test::lay_fake_host_root(root_.path());
    // The padding, the carriage return and the blank last line are deliberate. A contain rewrites
    // the file with trimmed lines, so "  ::1\tlocalhost  \r" comes back as "::1\tlocalhost", and a
    // test can tell a rewritten file from an untouched one.
    test::write_file(root_.path() / "etc/hosts", "127.0.0.1\tlocalhost\n  ::1\tlocalhost  \r\n\n");
    // The runner is a process-wide default, which is why TearDown puts it back with nullptr.
    set_default_command_runner_for_testing(std::make_shared<PosixCommandRunner>());
    ServerDouble::Options options;
    options.cert_file = test::test_pki().server.cert;
    options.key_file = test::test_pki().server.key;
    options.ca_file = test::test_pki().ca_cert;
    double_server = std::make_unique<ServerDouble>(options);
    double_server->start();
    // Puts the test CA where the settings say the agent's certificates are, mapped under the host
    // root by host_path. copy_file throws if the target exists, which the fresh temporary root of
    // each test prevents.
    fs::copy_file(test::test_pki().ca_cert, host_path(py_str(settings.get("qor.Application.Ssl.Certs.Path"))));

    ObelonServerInterface::Seams seams;
    // Replaces how the interface makes its token manager, so that the manager is a real one but
    // reads the canned host facts.
    seams.client_token_manager_maker = [](ObelonServerInterface& si, const auto& groups) {
      ObelonClientTokenManager::Seams token_seams;
      token_seams.host_facts = containment_e2e_host_facts();
      return ObelonClientTokenManager::make_for(si, groups, std::move(token_seams));
    };
    // The enrolment points at the double's own address and token, so it must be built after the
    // double is up.
    server = std::make_shared<ObelonServerInterface>(
        settings, ServerEnrolment(double_server->host_and_port(), double_server->server_token()), nullptr, seams);
    server->_cue_sender.store(std::make_shared<ContainmentE2eSender>());

    // Both instruments share one timer factory. An armed_count() of 2 therefore means one
    // re-assertion timer plus one check-in timer.
    containment = std::make_shared<ContainmentInstrument>(timers);
    watcher = std::make_shared<ContainmentWatcherInstrument>(timers);
    for (auto* wants : {static_cast<WantsSettings*>(containment.get()), static_cast<WantsSettings*>(watcher.get())}) {
      wants->settings = &settings;
    }
    containment->server_interface = server;
    watcher->server_interface = server;
    // Runs inside the call that stores a setting. A check-in reply that changes
    // qor.Containment.Enabled thus restarts the containment instrument before the watcher's
    // check-in returns, and the tests can look at the host straight afterwards without waiting.
    settings.set_change_reception_handler([this](ObelonAgentSettings&, const std::string& key, const SettingValue&) {
      for (const std::shared_ptr<InstrumentAbstract>& instrument :
           {std::static_pointer_cast<InstrumentAbstract>(containment),
            std::static_pointer_cast<InstrumentAbstract>(watcher)}) {
        const auto deps = instrument->dependency_list();
        // The watcher depends on the check-in interval alone, so a changed Enabled value restarts
        // the containment instrument and leaves the watcher in the middle of its check-in.
        if (std::find(deps.begin(), deps.end(), key) == deps.end()) continue;
        instrument->cease(3000);
        instrument->begin();
      }
    });
  }
  // The watcher goes first because its check-ins are what can restart the containment instrument.
  // The command runner is reset after both have ceased.
  void TearDown() override {
    watcher->cease(3000);
    containment->cease(3000);
    set_default_command_runner_for_testing(nullptr);
  }

  // The leading slash is cut off because joining an absolute path with operator/ would drop the
  // root: "/etc/hosts" becomes "etc/hosts" under root_, not the real file of the machine.
  std::string read(const std::string& logical) const { return test::read_file(root_.path() / logical.substr(1)); }
  bool exists(const std::string& logical) const { return fs::exists(root_.path() / logical.substr(1)); }
  bool pf_enabled() const { return read("/var/run/fake-pfctl.state") == "enabled\n"; }
  // Call it before the check-in it is meant for: begin() and _check_containment_status() post
  // before they return.
  void reply(const std::string& body) {
    test::ScriptedReply scripted;
    scripted.body = body;
    double_server->script(ServerDouble::kContainmentPath, scripted);
  }

  test::TempDir root_;
  // Must stay below root_ and above settings. Members are initialised in declaration order, so the
  // path exists when the variable is set, and the variable is set before the settings object and
  // all that follows is built.
  test::ScopedEnv host_root_{"QOR_HOST_ROOT", root_.path().string()};
  ObelonAgentSettings settings;
  std::unique_ptr<ServerDouble> double_server;
  std::shared_ptr<ObelonServerInterface> server;
  std::shared_ptr<test::FakeTimerFactory> timers = std::make_shared<test::FakeTimerFactory>();
  std::shared_ptr<ContainmentInstrument> containment;
  std::shared_ptr<ContainmentWatcherInstrument> watcher;
};

TEST_F(ContainmentEndToEnd, CheckInReplyContainsAndReleasesTheHost) {
  // Read before any reply arrives, so the later checks use the path the agent started with.
  const std::string state_path = py_str(settings.get("qor.MacOS.Containment.StatePath"));
  containment->begin();
  reply(R"({"qor.Containment.Enabled": true})");
  // One call drives the whole chain on this thread: the post, the stored reply, the change
  // handler, the restart of the containment instrument and the pfctl commands.
  watcher->begin();

  // Rules loaded, pf enabled, the server's name pinned.
  const auto check_ins = double_server->requests_to(ServerDouble::kContainmentPath);
  ASSERT_EQ(check_ins.size(), 1u);
  // The check-in reports the state before its own reply is applied, hence false here although the
  // host is contained by the time begin() returns.
  EXPECT_EQ(check_ins[0].body, R"({"OWKContained": false})");
  EXPECT_TRUE(pf_enabled());
  const std::string rules = read("/var/run/fake-pfctl.rules");
  // The order matters because in pf the last matching rule wins: the block comes first and the two
  // pass rules after it open the way to and from the server.
  EXPECT_NE(rules.find("block all # OrmsteadWorks Obelon Server\n"
                       "pass out from any to 127.0.0.1 # OrmsteadWorks Obelon Server\n"
                       "pass in from 127.0.0.1 to any # OrmsteadWorks Obelon Server\n"),
            std::string::npos)
      << rules;
  EXPECT_EQ(read("/etc/hosts"),
            "127.0.0.1\tlocalhost\n::1\tlocalhost\n\n127.0.0.1\t127.0.0.1 # OrmsteadWorks Obelon Server");
  EXPECT_TRUE(exists(state_path));
  EXPECT_EQ(timers->armed_count(), 2u);  // one re-assertion, one check-in

  reply(R"({"qor.Containment.Enabled": false})");
  // Called directly rather than by firing a timer, since two timers are armed and only the
  // check-in is wanted.
  watcher->_check_containment_status();
  EXPECT_EQ(double_server->requests_to(ServerDouble::kContainmentPath).back().body, R"({"OWKContained": true})");
  EXPECT_FALSE(pf_enabled());  // it was off before
  // Both the pinned line and the blank line before it are gone. The trimming done by the contain
  // stays.
  EXPECT_EQ(read("/etc/hosts"), "127.0.0.1\tlocalhost\n::1\tlocalhost\n");
  EXPECT_FALSE(exists(state_path));
  EXPECT_FALSE(exists("/etc/pf.ow.conf"));
  EXPECT_EQ(timers->armed_count(), 1u);  // the check-in only
}

// The reply's values are stored as they come; the instruments refuse the
// ones of the wrong kind, each with one line, and the host stays as it was.
TEST_F(ContainmentEndToEnd, AWrongTypedReplyChangesNothing) {
  const std::string state_path = py_str(settings.get("qor.MacOS.Containment.StatePath"));
  // Holds the untrimmed text from SetUp. Comparing against it shows that the file was not
  // rewritten at all, since a rewrite would have trimmed the ::1 line.
  const std::string hosts = read("/etc/hosts");
  containment->begin();
  reply(R"({"qor.Containment.Enabled": "yes", "qor.Containment.WhitelistedAddresses": "192.0.2.9"})");
  // Capturing starts before the begin, because the first refusals are logged during its check-in.
  test::LogCapture log;
  watcher->begin();
  // A second check-in meets the same wrong values again. The counts of one further down show that
  // a refusal is not repeated while the value stays.
  watcher->_check_containment_status();

  EXPECT_FALSE(exists("/var/run/fake-pfctl.state"));  // pfctl never ran
  EXPECT_FALSE(exists("/var/run/fake-pfctl.rules"));
  EXPECT_EQ(read("/etc/hosts"), hosts);
  EXPECT_FALSE(exists(state_path));
  EXPECT_EQ(timers->armed_count(), 1u);  // the check-in only
  const auto check_ins = double_server->requests_to(ServerDouble::kContainmentPath);
  ASSERT_EQ(check_ins.size(), 2u);
  // The setting now holds 'yes', yet the body carries false: the watcher falls back on the last
  // boolean it read.
  EXPECT_EQ(check_ins[1].body, R"({"OWKContained": false})");
  for (const std::string line : {
           "Refused Setting(qor.Containment.Enabled) of Value('yes') for ContainmentInstrument: Not a Boolean.",
           "Refused Setting(qor.Containment.WhitelistedAddresses) of Value('192.0.2.9') for ContainmentInstrument: "
           "Not a List of Address Texts.",
           "Refused Setting(qor.Containment.Enabled) of Value('yes') for ContainmentWatcherInstrument: Not a Boolean."}) {
    EXPECT_EQ(log.count(line), 1u) << line;
  }
  // A refusal is an ordinary branch. This rules out that the wrong type was merely caught as an
  // exception and logged.
  for (const LogRecord& r : log.records()) {
    EXPECT_EQ(r.message.find("UnexpectedException"), std::string::npos) << r.message;
  }

  // Contained first, the same reply leaves it contained and re-asserted.
  reply(R"({"qor.Containment.Enabled": true, "qor.Containment.WhitelistedAddresses": []})");
  // Valid values end the refusal: this check-in still posts false, then its reply contains the
  // host.
  watcher->_check_containment_status();
  ASSERT_TRUE(pf_enabled());
  reply(R"({"qor.Containment.Enabled": "yes", "qor.Containment.WhitelistedAddresses": "192.0.2.9"})");
  // The first of these two check-ins reads true and then gets 'yes' as its reply. The second reads
  // 'yes' and so posts the last boolean, true, which the body check below looks at.
  watcher->_check_containment_status();
  watcher->_check_containment_status();
  EXPECT_TRUE(pf_enabled());
  EXPECT_TRUE(exists(state_path));
  EXPECT_EQ(double_server->requests_to(ServerDouble::kContainmentPath).back().body, R"({"OWKContained": true})");
  EXPECT_EQ(timers->armed_count(), 2u);  // one re-assertion, one check-in
}

// Covers an agent restart: the host carries a containment that the new instrument has no memory
// of, and the state file is what gives it away.
TEST_F(ContainmentEndToEnd, StartWithAStateFileAndTheSettingFalseReleases) {
  // An earlier run left the host contained.
  settings.set_change_reception_handler([](ObelonAgentSettings&, const std::string&, const SettingValue&) {});
  settings.set("qor.Containment.Enabled", Json(true));
  // Contains the host through the entry point itself, so the instrument object knows nothing about
  // it.
  ASSERT_TRUE(containment_enable(server->_server_enrolment, settings));
  ASSERT_TRUE(pf_enabled());
  // The change handler is a no-op by now, so storing false releases nothing yet.
  settings.set("qor.Containment.Enabled", Json(false));
  // This run's first begin releases it.
  containment->begin();
  EXPECT_FALSE(pf_enabled());
  EXPECT_EQ(read("/etc/hosts"), "127.0.0.1\tlocalhost\n::1\tlocalhost\n");
  EXPECT_FALSE(exists(py_str(settings.get("qor.MacOS.Containment.StatePath"))));
  // A successful release needs no tick, and the watcher was never begun in this test.
  EXPECT_EQ(timers->armed_count(), 0u);
}

// The server contains the host, aims the state path at the enrolment record
// and then releases: the path is refused, the release takes the real state
// file, and the enrolment record stays.
TEST_F(ContainmentEndToEnd, AServerStatePathCannotNameTheEnrolmentRecord) {
  const std::string state_path = py_str(settings.get("qor.MacOS.Containment.StatePath"));
  const std::string enrolment_path = default_server_enrolment_path();
  const std::string record = R"({"fqdn": ")" + double_server->host_and_port() + R"(", "token": "t"})";
  // The record is put at the agent's default enrolment path under the host root, so a release that
  // deleted the wrong file would really remove it.
  test::write_file(root_.path() / enrolment_path.substr(1), record);
  containment->begin();
  reply(R"({"qor.Containment.Enabled": true})");
  watcher->begin();
  ASSERT_TRUE(pf_enabled());
  ASSERT_TRUE(exists(state_path));

  test::LogCapture log;
  // A refused server value gives false and is not stored, so the state path still names the real
  // file when the release comes.
  EXPECT_FALSE(server->_update_settings_value("qor.MacOS.Containment.StatePath", Json(enrolment_path)));
  EXPECT_EQ(log.count("Refused Server Setting(qor.MacOS.Containment.StatePath) of Value(" + py_repr(Json(enrolment_path)) +
                      "): A Path the Agent Already Uses (the enrolment record)."),
            1u);
  reply(R"({"qor.Containment.Enabled": false})");
  watcher->_check_containment_status();
  ASSERT_TRUE(exists(enrolment_path));
  // Compared as whole text, so a record that was rewritten or cut short fails too, not just a
  // deleted one.
  EXPECT_EQ(read(enrolment_path), record);
  EXPECT_FALSE(exists(state_path));
  EXPECT_FALSE(exists("/etc/pf.ow.conf"));
  EXPECT_EQ(read("/etc/hosts"), "127.0.0.1\tlocalhost\n::1\tlocalhost\n");
}

// The containment instrument over the macOS entry points, on a laid host
// root with the stand-in pfctl and a scripted name lookup: every contain,
// in a begin or a tick, passes the allowed addresses.
class ContainmentListOnTheHost : public ::testing::Test {
 public:
  static constexpr const char* kServer = "mgmt.example.net";
  static constexpr const char* kExtra = "192.0.2.9";

  void SetUp() override {
    test::lay_fake_host_root(root_.path());
    test::write_file(root_.path() / "etc/hosts", "127.0.0.1\tlocalhost\n");
    set_default_command_runner_for_testing(std::make_shared<PosixCommandRunner>());
    resolver_->set_entry(kServer, HostEntry{kServer, {}, {"192.0.2.10"}});
    set_default_host_resolver_for_testing(resolver_);
    // The platform is chosen by name, so the macOS entry points run whatever system the test is
    // built on. The enrolment comes from the callable, with no server interface involved.
    instrument_ = std::make_shared<ContainmentInstrument>(timers_, containment_platform_for("Darwin"),
                                                          [] { return ServerEnrolment(kServer, "t"); });
    instrument_->settings = &settings_;
    state_path_ = py_str(settings_.get("qor.MacOS.Containment.StatePath"));
  }
  void TearDown() override {
    instrument_->cease(3000);
    set_default_command_runner_for_testing(nullptr);
    set_default_host_resolver_for_testing(nullptr);
  }

  std::string read(const std::string& logical) const { return test::read_file(root_.path() / logical.substr(1)); }
  bool exists(const std::string& logical) const { return fs::exists(root_.path() / logical.substr(1)); }
  // No change handler is set on these settings, so a stored value has no effect until this restart
  // or a tick.
  void restart() {
    instrument_->cease(3000);
    instrument_->begin();
  }
  void contain(bool on) {
    settings_.set("qor.Containment.Enabled", Json(on));
    restart();
  }

  test::TempDir root_;
  test::ScopedEnv host_root_{"QOR_HOST_ROOT", root_.path().string()};
  std::shared_ptr<test::FakeHostResolver> resolver_ = std::make_shared<test::FakeHostResolver>();
  std::shared_ptr<test::FakeTimerFactory> timers_ = std::make_shared<test::FakeTimerFactory>();
  ObelonAgentSettings settings_;
  std::shared_ptr<ContainmentInstrument> instrument_;
  std::string state_path_;
};

TEST_F(ContainmentListOnTheHost, EveryContainPassesTheAllowedAddresses) {
  using Act = std::function<void(ContainmentListOnTheHost&)>;
  // ASSERT_TRUE returns from the function it stands in, which must return void. Here it leaves the
  // lambda only, and the step's own checks still run.
  const Act tick = [](ContainmentListOnTheHost& t) { ASSERT_TRUE(t.timers_->fire_armed()); };
  const Act contained = [](ContainmentListOnTheHost& t) { t.contain(true); };
  const Act released = [](ContainmentListOnTheHost& t) { t.contain(false); };
  // One lookup is made to fail, so the contain in this restart does not come about and the next
  // tick finds the name resolvable again.
  const Act contain_while_the_lookup_fails = [](ContainmentListOnTheHost& t) {
    t.resolver_->fail_next(kServer, 1,
                           std::make_exception_ptr(HostResolverError("gaierror", -2, "[Errno -2] Name or service not known")));
    t.contain(true);
  };
  // Leaves JSON that ends in the middle of a key, as an interrupted write would. The tick cannot
  // load it and has to build the state again with the list in it.
  const Act tick_over_a_state_cut_short = [](ContainmentListOnTheHost& t) {
    test::write_file(t.root_.path() / t.state_path_.substr(1), "{\"whitel");
    ASSERT_TRUE(t.timers_->fire_armed());
  };
  struct Step {
    const char* label;
    Act act;
    // Whether /etc/pf.ow.conf is expected after the step. If so, the rules and the state file are
    // checked for the extra address as well.
    bool contained;
  };
  struct Case {
    const char* label;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"contain, release, contain again",
       {{"contain", contained, true}, {"release", released, false}, {"contain again", contained, true}}},
      {"a first contain whose lookup fails, made good by a tick",
       {{"contain, the lookup fails", contain_while_the_lookup_fails, false},
        {"the tick contains", tick, true},
        {"the next tick re-asserts", tick, true}}},
      {"re-assertions keep the list", {{"contain", contained, true}, {"tick", tick, true}, {"tick", tick, true}}},
      {"a state file cut short while contained, made anew by a tick",
       {{"contain", contained, true},
        {"the state is cut short, the tick", tick_over_a_state_cut_short, true},
        {"the next tick re-asserts", tick, true}}},
  };
  const std::string passes = std::string("pass out from any to ") + kExtra + " ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    settings_.set("qor.Containment.WhitelistedAddresses", Json::array({kExtra}));
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.label);
      step.act(*this);
      EXPECT_EQ(exists("/etc/pf.ow.conf"), step.contained);
      if (!step.contained) continue;
      // The rules pfctl loaded last, and the state they were made from.
      EXPECT_NE(read("/var/run/fake-pfctl.rules").find(passes), std::string::npos) << read("/var/run/fake-pfctl.rules");
      EXPECT_NE(read(state_path_).find(std::string("[null, \"") + kExtra + "\"]"), std::string::npos)
          << read(state_path_);
      EXPECT_EQ(instrument_->whitelist_addresses_value(), Json::array({kExtra}));
    }
    // Releases the host so that the next case starts uncontained. The ASSERTs after it stop the
    // test here rather than let one case's leftovers decide the next.
    contain(false);
    ASSERT_FALSE(exists("/etc/pf.ow.conf"));
    ASSERT_FALSE(exists(state_path_));
    timers_ = std::make_shared<test::FakeTimerFactory>();
    // The instrument remembers its last enable value and list and treats its first begin
    // specially, so each case gets a new one.
    instrument_ = std::make_shared<ContainmentInstrument>(timers_, containment_platform_for("Darwin"),
                                                          [] { return ServerEnrolment(kServer, "t"); });
    instrument_->settings = &settings_;
  }
}

}  // namespace
}  // namespace qor

/*
 * Runs begin(), the agent's run from start to teardown, inside the test process, with its outside
 * steps replaced by lambdas that write to a journal. Fixture wires these lambdas into
 * AgentRunDeps, and a test picks the step that fails or the moment a teardown is requested before
 * it calls begin(). The outcome is then read from the journal's order, the log records, the exit
 * code and the captured output. A teardown request made with cease() is process-wide state that
 * outlasts the call, so the fixture clears it on both sides of a test. Further tests check the
 * certificate bundle writer, the host name helper and the standard override watcher directly.
 */
#include "app/qor_AgentRun.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/qor_CommandLine.hpp"
#include "app/qor_TeardownRequest.hpp"
#include "agent_process_support.hpp"
#include "app_test_support.hpp"
#include "common/qor_errors.hpp"
#include "common/qor_version.hpp"
#include "server/qor_urltools.hpp"
#include "support/qor_fake_core.hpp"
#include "support/qor_test_support.hpp"

namespace qor::application {
namespace {

using qor::test::Journal;

const std::string kPem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
// The encoded form of kPem: tests hand this to the writer and expect kPem in the file, so the two
// constants must change together.
const std::string kPemBase64 = "LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0tCk1JSUIKLS0tLS1FTkQgQ0VSVElGSUNBVEUtLS0tLQo=";

// The lambdas capture `this` and read the fields when they are called. A test can therefore set
// `fail` or `teardown_early` after construction, but the fixture must stay where it is, uncopied,
// until the run is over.
struct Fixture {
  Fixture() {
    // A request left over from an earlier test would send this run straight to its teardown.
    clear_application_state_for_testing();
    deps.argv = {"/opt/dev/owk-obelon-agent"};
    deps.out = out.get();
    deps.err = err.get();
    deps.services.settings = [this] {
      auto s = std::make_unique<ObelonAgentSettings>();
      // The run receives the ownership; the fixture keeps a plain pointer so that tests can look
      // at the settings after begin() has returned.
      settings = s.get();
      return s;
    };
    deps.services.enrolment = [this] {
      if (fail == "enrolment") throw FileNotFoundError("no enrolment");
      return ServerEnrolment("127.0.0.1:8443", "server-token");
    };
    deps.services.exporter = [this](ObelonAgentSettings&) {
      journal.add("exporter");
      if (fail == "exporter") throw ValueError("exporter failed");
      // The second member supplies the name that the run logs, here as "Exporter Initialized:
      // FakeExporter"; the server interface below passes none.
      return AgentService{std::make_shared<PostRegisterHookProvider>(), [] { return std::string("FakeExporter"); }};
    };
    deps.services.server_interface = [this](ObelonAgentSettings&, const ServerEnrolment& e, const AgentService&) {
      journal.add("server " + e.fqdn);
      if (fail == "server") throw ValueError("server failed");
      return AgentService{std::make_shared<PostRegisterHookProvider>(), nullptr};
    };
    deps.ca_bundle_base64 = [] { return std::optional<std::string>(kPemBase64); };
    deps.machine = [] { return std::string("x86_64"); };
    deps.hostname = [] { return std::string("buildhost"); };
    deps.log_current_state = [this](const Logger& logger) {
      journal.add("state " + logger.name());
      if (fail == "state") throw OSError("no state");
    };
    deps.start_watcher = [this](ObelonAgentSettings&) -> std::function<void()> {
      journal.add("watcher start");
      return [this] {
        // Logged from inside the stop, so that a test can find out whether the log file still
        // takes records at that late point.
        get_logger("qor").log(DEBUG, "watcher ceasing");
        journal.add("watcher cease");
      };
    };
    deps.resolve_hostname = [this](const std::string& host) { journal.add("resolve " + host); };
    deps.manager_begin = [this](const ManagerBeginArgs& a) -> std::function<void()> {
      // The suffix appears only if all three arguments are set, so an expected "manager begin
      // wired" also fails when one of them is null.
      journal.add(std::string("manager begin") + (a.exporter && a.server_interface && a.logging_manager ? " wired" : ""));
      if (fail == "manager") throw RuntimeError("manager failed");
      // Requests the teardown before the run comes to its wait, so begin() returns by itself on
      // the test's own thread. A test that clears the flag must have some other caller of cease(),
      // or begin() blocks.
      if (teardown_early) cease();
      return [this] { journal.add("manager cease"); };
    };
  }
  ~Fixture() { clear_application_state_for_testing(); }
  // Builds the product's log line with the faked machine and host name, so that expected texts do
  // not depend on the computer the test runs on.
  std::string product(const std::string& action) const {
    return "OWK Obelon Agent: 4.23.0+" + std::string(version::git_abbr_commit_hash) + " (x86_64) on: buildhost " +
           action + ".";
  }

  // Members are destroyed in reverse order: the host root and the streams stand before `deps`,
  // which holds pointers to the streams, and so outlive it.
  test::AppHostRoot host;
  test::CapturedStream out;
  test::CapturedStream err;
  AgentRunDeps deps;
  Journal journal;
  // Null until the run has called the settings factory.
  ObelonAgentSettings* settings = nullptr;
  // Names the step that throws; empty lets every step succeed.
  std::string fail;
  bool teardown_early = true;
};

TEST(AgentRun, StartWaitAndTeardownInOrder) {
  test::LogCapture log;
  Fixture f;
  // With false as the second argument the run prints "Ready!" and its records reach the
  // LogCapture; tests that pass true read the agent's log file instead.
  EXPECT_EQ(begin(f.deps, false), 0);
  EXPECT_EQ(f.journal.entries(),
            (std::vector<std::string>{"state qor", "watcher start", "resolve 127.0.0.1", "exporter",
                                      "server 127.0.0.1:8443", "manager begin wired", "manager cease",
                                      "watcher cease"}));
  const auto lines = log.messages();
  // A missing text is reported and yields the position past the last record, so the comparisons
  // below go on without reading out of range.
  auto at = [&](const std::string& text) {
    const auto it = std::find(lines.begin(), lines.end(), text);
    EXPECT_NE(it, lines.end()) << text;
    return it - lines.begin();
  };
  const std::vector<std::string> order = {
      f.product("Initialization Progressing"),
      "Initializing for ObelonAgentLocalSettingsOverrideAuditing Progressing.",
      "Initializing for ObelonAgentLocalSettingsOverrideAuditing is Complete.",
      "Exporter Initialized: FakeExporter",
      f.product("Initialization Complete"),
      "Application Passed on Acquiring Application Lock, Ceasing.",
      f.product("Teardown Progressing"),
      f.product("Teardown is Complete")};
  // Compares neighbours only, which is enough for the whole order and leaves room for other
  // records in between.
  for (std::size_t i = 1; i < order.size(); ++i) EXPECT_LT(at(order[i - 1]), at(order[i])) << order[i];
  EXPECT_EQ(f.out.text(), "Ready!\n");
  EXPECT_EQ(f.settings->get("qor.Application.Log.ToConsole"), Json(false));
  // Stored in this kind of run only: LogToConsoleIsStoredFromTheArguments passes true and expects
  // the key to be absent.
  EXPECT_EQ(f.settings->get("qor.Windows.Seeding.Honeytoken.Process.Binary"),
            Json("C:\\Windows\\System32\\notepad.exe"));
}

// Two bounds on the log listener's life: a record written while the watcher stops must still reach
// the file, and one written after begin() has returned must not.
TEST(AgentRun, TheListenerStopsLastAndTheRunIsFrozenQuietly) {
  Fixture f;
  EXPECT_EQ(begin(f.deps, true), 0);
  get_logger("qor").log(DEBUG, "after the run");
  const std::string agent_log = test::read_file(f.host.logs() / "owk-obelon-agent.log");
  EXPECT_NE(agent_log.find("watcher ceasing"), std::string::npos);
  EXPECT_EQ(agent_log.find("after the run"), std::string::npos);
  EXPECT_EQ(f.out.text(), "") << "Ready! only in a development run";
}

class GuardedStageFailure : public ::testing::TestWithParam<const char*> {};

// Once the exporter stage is reached, a failure no longer leaves begin() as an exception: it is
// logged with its traceback, the teardown runs and the result is 4. The manager is not ceased even
// when its own begin threw, as no cease function was ever returned; the watcher, started earlier,
// is.
TEST_P(GuardedStageFailure, TearsDownWithFour) {
  test::LogCapture log;
  Fixture f;
  f.fail = GetParam();
  EXPECT_EQ(begin(f.deps, false), 4);
  EXPECT_FALSE(f.journal.has("manager cease"));
  EXPECT_TRUE(f.journal.has("watcher cease"));
  EXPECT_EQ(log.count(f.product("Initialization Complete")), 0u);
  EXPECT_EQ(log.count_containing("hit Exception(['Traceback (most recent call last):\\n', "), 1u);
  EXPECT_EQ(log.count(f.product("Teardown Progressing")), 1u);
  EXPECT_EQ(log.count(f.product("Teardown is Complete")), 1u);
  EXPECT_EQ(f.out.text(), "");
}

INSTANTIATE_TEST_SUITE_P(Table, GuardedStageFailure, ::testing::Values("exporter", "server", "manager"));

struct EarlyFailureCase {
  const char* fail;
  bool watcher_started;
};

class EarlyFailure : public ::testing::TestWithParam<EarlyFailureCase> {};

// A failure before the guarded stage propagates without the teardown, and
// stops what the run had started (the override watcher) before it does.
TEST_P(EarlyFailure, PropagatesAfterStoppingWhatItStarted) {
  test::LogCapture log;
  Fixture f;
  f.fail = GetParam().fail;
  // Any exception will do, as the two cases throw different types: OSError for the state,
  // FileNotFoundError for the enrolment.
  EXPECT_ANY_THROW(begin(f.deps, false));
  // The state is logged before the watcher starts and the enrolment is read after it. The first
  // case must thus show neither watcher entry, the second both.
  EXPECT_EQ(f.journal.has("watcher start"), GetParam().watcher_started);
  EXPECT_EQ(f.journal.has("watcher cease"), GetParam().watcher_started);
  EXPECT_FALSE(f.journal.has("exporter"));
  EXPECT_EQ(log.count(f.product("Teardown Progressing")), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, EarlyFailure,
                         ::testing::Values(EarlyFailureCase{"state", false}, EarlyFailureCase{"enrolment", true}),
                         [](const auto& info) { return std::string(info.param.fail); });

// The threads of this process whose name starts with `prefix`.
std::size_t threads_named(const std::string& prefix) {
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    // A thread may end between the listing and this open; the name then stays empty and is not
    // counted.
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    if (name.starts_with(prefix)) ++count;
  }
  return count;
}

// With the real override watcher: a start that fails on its enrolment
// record has stopped and joined the watcher's thread before the settings
// it reads are gone.
TEST(AgentRunStandard, AFailedStartEndsTheOverrideWatcherThreadFirst) {
  // Linux keeps at most 15 characters of a thread's name, so the full name would never match; what
  // is compared is "ObelonAgentLoca".
  const std::string watcher_thread = std::string("ObelonAgentLocalSettingsOverrideAuditing").substr(0, 15);
  // The baseline keeps the check independent of threads with the same prefix that exist before
  // this run.
  const std::size_t before = threads_named(watcher_thread);
  Fixture f;
  f.fail = "enrolment";
  bool ceased = false;
  // Wraps the standard watcher instead of faking it. The flag is set after the real cease function
  // has returned, so it also shows that this call came to its end.
  f.deps.start_watcher = [&ceased](ObelonAgentSettings& settings) -> std::function<void()> {
    std::function<void()> cease_watcher = AgentRunDeps::standard({"x"}, true).start_watcher(settings);
    return [cease_watcher, &ceased] {
      cease_watcher();
      ceased = true;
    };
  };
  EXPECT_THROW(begin(f.deps, false), FileNotFoundError);
  EXPECT_TRUE(ceased) << "the watcher was not ceased before the failure left the run";
  // Its join saw the last pass end; the thread itself exits right after.
  EXPECT_TRUE(test::wait_until([&] { return threads_named(watcher_thread) == before; }, std::chrono::seconds(60)))
      << "the watcher's thread outlived the failed start";
}

// A teardown request at any step of the start (a SIGTERM right after the
// signal thread started, before the run made its condition) is kept: the
// run starts nothing more, goes straight to its teardown and ends with 0,
// without "Ready!".
struct EarlyStopCase {
  const char* step;  // where the request is made
  bool watcher_started;
};

class EarlyStop : public ::testing::TestWithParam<EarlyStopCase> {};

TEST_P(EarlyStop, GoesStraightToTheTeardown) {
  test::LogCapture log;
  Fixture f;
  // The fake manager must not make a request of its own, or it would hide that the one under test
  // was lost.
  f.teardown_early = false;
  const std::string step = GetParam().step;
  if (step == "before the run") cease();
  if (step == "state") {
    f.deps.log_current_state = [&f](const Logger&) {
      f.journal.add("state");
      cease();
    };
  }
  if (step == "watcher") {
    f.deps.start_watcher = [&f](ObelonAgentSettings&) -> std::function<void()> {
      f.journal.add("watcher start");
      cease();
      return [&f] { f.journal.add("watcher cease"); };
    };
  }
  if (step == "resolve") {
    f.deps.resolve_hostname = [&f](const std::string&) {
      f.journal.add("resolve");
      cease();
    };
  }
  // A run that lost the request waits for good: a late request of the
  // test's own ends it, and the test fails.
  std::atomic<bool> returned{false};
  std::atomic<bool> rescued{false};
  // begin() occupies the test's thread, so the way out of a hang has to come from another one. It
  // gives up quietly as soon as `returned` is set.
  std::thread rescue([&] {
    if (!test::wait_until([&] { return returned.load(); }, std::chrono::seconds(60))) {
      rescued = true;
      cease();
    }
  });
  const int code = begin(f.deps, false);
  returned = true;
  // Joined before the checks: the thread refers to locals of this test, and `rescued` is final
  // only once it has ended.
  rescue.join();
  EXPECT_FALSE(rescued.load()) << "the request at step '" << step << "' was lost; the run waited";
  EXPECT_EQ(code, 0);
  EXPECT_EQ(f.out.text(), "") << "no Ready! after a request";
  EXPECT_FALSE(f.journal.has("exporter"));
  EXPECT_FALSE(f.journal.has("manager begin wired"));
  EXPECT_EQ(f.journal.has("watcher start"), GetParam().watcher_started);
  EXPECT_EQ(f.journal.has("watcher cease"), GetParam().watcher_started);
  // Cutting the start short does not shorten the teardown: both of its records are still expected,
  // once each.
  EXPECT_EQ(log.count(f.product("Teardown Progressing")), 1u);
  EXPECT_EQ(log.count(f.product("Teardown is Complete")), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, EarlyStop,
                         ::testing::Values(EarlyStopCase{"before the run", false}, EarlyStopCase{"state", false},
                                           EarlyStopCase{"watcher", true}, EarlyStopCase{"resolve", true}),
                         [](const auto& info) {
                           std::string name = info.param.step;
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so "before the run" becomes "before_the_run".
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

// With the event-log branch selected at start-up, the writer runs for the
// whole run and the log file holds the run's records as events.
TEST(AgentRun, TheEventLogWriterRunsOnItsBranch) {
  Fixture f;
  f.deps.services.settings = [&f] {
    auto s = std::make_unique<ObelonAgentSettings>();
    // Set inside the factory, because the branch is chosen at start-up; a change after begin() had
    // started could come too late.
    s->set("qor.Application.Log.UseEliot", Json(true));
    f.settings = s.get();
    return s;
  };
  EXPECT_EQ(begin(f.deps, true), 0);
  const std::string agent_log = test::read_file(f.host.logs() / "owk-obelon-agent.log");
  // The quoted key shows that the record was written as a JSON event and not as a plain text line.
  EXPECT_NE(agent_log.find(R"("message": "watcher ceasing")"), std::string::npos) << agent_log;
  EXPECT_NE(agent_log.find("Teardown is Complete"), std::string::npos);
}

TEST(AgentRun, ARequestDuringTheWaitWakesIt) {
  test::LogCapture log;
  Fixture f;
  f.teardown_early = false;
  std::thread requester([&] {
    // Waiting for this record places the request after the run has announced its wait, unlike the
    // fixture's early one, which makes the run pass on the lock.
    ASSERT_TRUE(test::wait_until([&] { return log.count("Application Acquired Application Lock, Waiting.") == 1; }));
    cease();
  });
  EXPECT_EQ(begin(f.deps, false), 0);
  requester.join();
  const auto lines = log.messages();
  const auto acquired = std::find(lines.begin(), lines.end(), "Application Acquired Application Lock, Waiting.");
  ASSERT_NE(acquired, lines.end());
  // The two records must be direct neighbours. The assertion above makes sure that `acquired`
  // points at a record before it is used.
  EXPECT_EQ(*(acquired - 1), "Application Acquiring Application Lock.");
  EXPECT_EQ(log.count("Application Released Application Lock, Joining."), 1u);
}

TEST(AgentRun, LogToConsoleIsStoredFromTheArguments) {
  Fixture f;
  f.deps.argv = {"agent", "--log-to-console"};
  begin(f.deps, true);
  EXPECT_EQ(f.settings->get("qor.Application.Log.ToConsole"), Json(true));
  const auto stored = f.settings->stored_keys();
  EXPECT_EQ(std::count(stored.begin(), stored.end(), "qor.Windows.Seeding.Honeytoken.Process.Binary"), 0);
}

// A level after the equals sign is accepted by name, and the setting still holds plain true, not
// the level.
TEST(AgentRun, LogToConsoleWithALevel) {
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"agent", "--log-to-console=WARNING"}, {"agent", "--log-to-console=DEBUG"}}) {
    Fixture f;
    f.deps.argv = argv;
    EXPECT_EQ(begin(f.deps, true), 0) << argv[1];
    EXPECT_EQ(f.settings->get("qor.Application.Log.ToConsole"), Json(true)) << argv[1];
  }
  // An unknown name, a number and an empty level are all refused, and before the watcher starts,
  // so a bad command line leaves nothing to stop.
  for (const char* bad : {"--log-to-console=LOUD", "--log-to-console=30", "--log-to-console="}) {
    Fixture f;
    f.deps.argv = {"agent", bad};
    EXPECT_THROW(begin(f.deps, true), ValueError) << bad;
    EXPECT_FALSE(f.journal.has("watcher start")) << bad;
  }
  Fixture f;
  // An option that merely begins with the known name is not taken for it, and fails with a
  // different error than a bad level.
  f.deps.argv = {"agent", "--log-to-consoleX=WARNING"};
  EXPECT_THROW(begin(f.deps, true), UnknownOptionError);
  EXPECT_FALSE(f.journal.has("watcher start"));
}

TEST(AgentRun, TheCertificateBundleFileIsWritten) {
  test::LogCapture log;
  Fixture f;
  begin(f.deps, false);
  const auto path = f.host.data() / "crt";
  EXPECT_EQ(test::read_file(path), kPem);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(CertificateBundle, DirectoriesFileModesAndLinks) {
  test::AppHostRoot host;
  // The writer takes the logical path and places it under the test's host root, which is why the
  // file is looked up below host.data(). Neither "new" nor "dir" exists yet, so the writer has to
  // create both.
  const std::string logical = "/Library/Application Support/OrmsteadWorks/Obelon/Agent/new/dir/crt";
  write_certificate_bundle(logical, kPemBase64);
  const auto path = host.data() / "new/dir/crt";
  EXPECT_EQ(test::read_file(path), kPem);
  struct stat st{};
  ASSERT_EQ(::stat((host.data() / "new").c_str(), &st), 0);
  // Directories that the writer creates are closed to everyone but the owner.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Longer than the bundle on purpose: overwriting without truncation would leave the end of this
  // text behind.
  test::write_file(path, "old and much longer content than the bundle has, to be replaced entirely");
  write_certificate_bundle(logical, kPemBase64);
  EXPECT_EQ(test::read_file(path), kPem);

  // A link planted at the path is replaced, never written through.
  const auto target = host.root() / "victim";
  test::write_file(target, "keep");
  std::filesystem::remove(path);
  std::filesystem::create_symlink(target, path);
  write_certificate_bundle(logical, kPemBase64);
  EXPECT_EQ(test::read_file(target), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(test::read_file(path), kPem);
  // The bundle itself is the single entry allowed in the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(host.data() / "new/dir"),
                          std::filesystem::directory_iterator()),
            1) << "no temporary file left";

  EXPECT_THROW(write_certificate_bundle(logical, "not base64!"), ValueError);
}

TEST(ServerHostName, PortIsDroppedForTheResolution) {
  EXPECT_EQ(server_host_name("mgmt.example.test:8443"), "mgmt.example.test");
  EXPECT_EQ(server_host_name("127.0.0.1"), "127.0.0.1");
  // With nothing after the colon there is no port to drop, so the text comes back unchanged.
  EXPECT_EQ(server_host_name("host:"), "host:");
  // A bare IPv6 address must not lose its last group as if that were a port.
  EXPECT_EQ(server_host_name("::1"), "::1");
  // Bracketed IPv6 addresses: the address inside is resolved.
  EXPECT_EQ(server_host_name("[::1]:8443"), "::1");
  EXPECT_EQ(server_host_name("[::1]"), "::1");
  EXPECT_EQ(server_host_name("[fe80::1]:443"), "fe80::1");
  // What follows the bracket is neither empty nor a port, so the text is left as it stands,
  // brackets included.
  EXPECT_EQ(server_host_name("[::1]x"), "[::1]x");
  // The same forms through the URL parser give the host the requests go to.
  EXPECT_EQ(url_from_str("https://[::1]:8443/api")->fullhost(), "[::1]:8443");
}

// The standard watcher start takes in the files present before it returns,
// so their values are in force when the instruments register (the honey
// ports' delayed begin is read at registration); no waiting here.
TEST(AgentRunStandard, OverrideFilesPresentAtStartAreInForceOnReturn) {
  test::AppHostRoot host;
  test::write_seed_overrides(host.root());
  ObelonAgentSettings settings;
  const std::function<void()> cease_watcher = AgentRunDeps::standard({"x"}, true).start_watcher(settings);
  // Read straight after the start returned, without polling, so a watcher that took in the files
  // only on a later pass would fail here.
  const Json delay = settings.get("qor.Honeyport.ConnectionAttempt.Listener.DelayedBeginSeconds");
  const Json address = settings.get("qor.Honeyport.ConnectionAttempt.Listener.HostAddress");
  // The values are already held in locals, so the watcher is stopped before they are checked and
  // before `settings`, which it reads, goes away.
  cease_watcher();
  EXPECT_EQ(delay, Json(1.0));
  EXPECT_EQ(address, Json("127.0.0.1"));
}

}  // namespace
}  // namespace qor::application

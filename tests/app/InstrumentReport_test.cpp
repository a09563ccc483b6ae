#include "app/qor_InstrumentReport.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app_test_support.hpp"
#include "common/qor_errors.hpp"
#include "core/qor_instruments.hpp"
#include "support/qor_fake_platform.hpp"

namespace qor::application {
namespace {

// Takes the root log's writers away for the test and gives them back after.
class BareRootLog {
 public:
  BareRootLog() : handlers_(root_logger().handlers()), level_(root_logger().level()) {
    for (const auto& h : handlers_) root_logger().remove_handler(h);
  }
  ~BareRootLog() {
    for (const auto& h : root_logger().handlers()) root_logger().remove_handler(h);
    for (const auto& h : handlers_) root_logger().add_handler(h);
    root_logger().set_level(level_);
  }

 private:
  std::vector<std::shared_ptr<LogHandler>> handlers_;
  int level_;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    lines.push_back(text.substr(pos, end - pos));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return lines;
}

template <const char* Name>
class Kind : public InstrumentAbstract {
 public:
  static constexpr std::string_view kClassName = Name;
  std::string_view class_name() const override { return kClassName; }
};
constexpr char kZebra[] = "ZebraInformerInstrument";
constexpr char kAlpha[] = "AlphaWatchInstrument";
constexpr char kBeta[] = "BetaWatch";

struct ReportOutput {
  std::string out;
  std::string err;
  std::string failure;  // "TypeName: text" of a failure that left the report, else empty
};

ReportOutput report(std::vector<InstrumentRow> rows, std::function<void(ObelonAgentSettings&)> tweak = nullptr,
           bool fail_exporter = false) {
  test::AppHostRoot host;
  test::CapturedStream out;
  test::CapturedStream err;
  ReportDeps deps;
  deps.out = out.get();
  deps.err = err.get();
  deps.user_agent = [] { return std::string("UA/1.0"); };
  deps.services.settings = [tweak] {
    auto s = std::make_unique<ObelonAgentSettings>();
    if (tweak) tweak(*s);
    return s;
  };
  deps.services.enrolment = [] { return ServerEnrolment("127.0.0.1", "secret"); };
  deps.services.server_interface = [](ObelonAgentSettings&, const ServerEnrolment&, const AgentService&) {
    return AgentService{std::make_shared<PostRegisterHookProvider>(), nullptr};
  };
  if (fail_exporter) deps.services.exporter = [](ObelonAgentSettings&) -> AgentService { throw ValueError("no exporter"); };
  deps.instruments = [rows](ObelonAgentSettings& s) {
    return iter_instruments(s, rows, [] { return Json::object(); }, [] { return std::string("hello"); });
  };
  std::string failure;
  {
    BareRootLog bare;
    try {
      print_instrument_report(deps);
    } catch (const std::exception& e) {
      failure = exception_type_name(e) + ": " + e.what();
    }
  }
  return {out.text(), err.text(), failure};
}

InstrumentRow row(std::string name, std::function<InstrumentPtr()> make) {
  InstrumentRow r;
  r.category = "Test";
  r.class_name = std::move(name);
  r.create = std::move(make);
  return r;
}

TEST(OnlyWithSupported, Filter) {
  const OnlyWithSupported filter;
  const std::vector<std::pair<std::string, bool>> table = {
      {"X is Supported.", true},
      {"Check for X is Supported", false},
      {"Unsupported", false},
      {"supported", false},
      {"Power Shell is Not Supported with Reason(Host Platform is Not Windows).", true},
      {"Register Instrument Category(Test) Progressing.", false}};
  for (const auto& [message, passes] : table) {
    LogRecord record;
    record.message = message;
    EXPECT_EQ(filter.filter(record), passes) << message;
  }
}

TEST(InstrumentReport, OneLinePerKindInClassNameOrder) {
  const ReportOutput r = report({row("ZebraInformerInstrument", [] { return std::make_shared<Kind<kZebra>>(); }),
                        row("BetaWatch", [] { return std::make_shared<Kind<kBeta>>(); }),
                        row("AlphaWatchInstrument", [] { return std::make_shared<Kind<kAlpha>>(); }),
                        row("BetaWatch", [] { return std::make_shared<Kind<kBeta>>(); })});
  EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"Instrument Report", "UA/1.0", "Alpha Watch is Supported.",
                                                      "Beta Watch is Supported.", "Zebra Informer is Supported."}));
  EXPECT_EQ(r.err, "") << "the report goes to standard output";
}

TEST(InstrumentReport, EmptyRegistryAndHighLevelGiveOnlyTitleAndUserAgent) {
  const ReportOutput empty = report({});
  EXPECT_EQ(empty.out, "Instrument Report\nUA/1.0\n");
  EXPECT_EQ(empty.err, "");
  const ReportOutput quiet = report({row("AlphaWatchInstrument", [] { return std::make_shared<Kind<kAlpha>>(); })},
                           [](ObelonAgentSettings& s) { s.set("qor.Application.Log.Level", Json("INFO")); });
  EXPECT_EQ(quiet.out, "Instrument Report\nUA/1.0\n");
  EXPECT_EQ(quiet.err, "");
}

// A failure is no report: it leaves the report (the main program prints it
// and exits with 2) and nothing on either stream passes it off as output.
TEST(InstrumentReport, AFailureBeforeTheTitleLeavesTheReportWithNothingPrinted) {
  const ReportOutput r = report({}, nullptr, true);
  EXPECT_EQ(r.failure, "ValueError: no exporter");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(InstrumentReport, AFailingInstrumentKeepsTheLinesSoFarAndLeavesTheReport) {
  const ReportOutput r = report({row("AlphaWatchInstrument", [] { return std::make_shared<Kind<kAlpha>>(); }),
                        row("Broken", []() -> InstrumentPtr { throw RuntimeError("broken"); })});
  EXPECT_EQ(r.failure, "RuntimeError: broken");
  EXPECT_EQ(r.out, "Instrument Report\nUA/1.0\n");
  EXPECT_EQ(r.err, "");
}

// The worked example of a macOS host with the default settings, for the
// kinds the registry holds so far, with this build's real services on a
// freshly installed host: an enrolment record, and no file an agent run
// writes (no certificate bundle).
TEST(InstrumentReport, GoldenForTheRegistryOnAFreshHost) {
  const std::vector<std::pair<std::string, std::string>> example = {
      {"AgentObserverInterfaceInstrument", "Agent Observer Interface is Supported."},
      {"BlacklistedBinaryNameProcessAuditingInstrument", "Blacklisted Binary Name Process Auditing is Supported."},
      {"ConnectedUsersInformerInstrument", "Connected Users Informer is Supported."},
      {"ContainmentInstrument", "Containment is Supported."},
      {"ContainmentWatcherInstrument", "Containment Watcher is Supported."},
      {"CuePrefilteringProviderInstrument", "Cue Prefiltering Provider is Supported."},
      {"CueSendingInstrumentSupport", "Cue Sending Instrument Support is Supported."},
      {"HoneyPortAggregatorInstrument", "Honey Port Aggregator is Supported."},
      {"HoneyPortSeedInstrument", "Honey Port Seed is Supported."},
      {"HostNameInformerInstrument", "Host Name Informer is Supported."},
      {"HostNetworkUsageInformerInstrument", "Host Network Usage Informer is Supported."},
      {"HostPlatformInformerInstrument", "Host Platform Informer is Supported."},
      {"ListeningPortAuditingInstrument", "Listening Port Auditing is Supported."},
      {"MemoryProfiler", "Memory Profiler is Supported."},
      {"NetworkInterfaceInformerInstrument", "Network Interface Informer is Supported."},
      {"ObelonAgentHeartbeatInstrument", "Obelon Agent Heartbeat is Supported."},
      {"ObelonAgentSupportedSettingsInformerInstrument", "Obelon Agent Supported Settings Informer is Supported."},
      {"ObelonAgentUpdateInstrument", "Obelon Agent Update is Supported."},
      {"OutboundConnectionAuditingInstrument", "Outbound Connection Auditing is Supported."},
      {"ProcessAuditingProviderInstrument", "Process Auditing Provider is Supported."},
      {"ProcessBranchAggregateConsumerInstrument", "Process Branch Aggregate Consumer is Supported."},
      {"ProtectionRuleHandlingProcessAuditingInstrument", "Protection Rule Handling Process Auditing is Supported."},
      {"TipSetProviderInstrument", "Tip Set Provider is Supported."}};
  std::set<std::string> held;
  for (const InstrumentRow& r : registry_rows()) held.insert(r.class_name);
  std::vector<std::string> expected;
  if (held.count("PowerShellProcessAuditingInstrument")) {
    expected.push_back("Power Shell Process Auditing is Not Supported with Reason(Host Platform is Not Windows).");
  }
  for (const auto& [cls, line] : example) {
    if (held.count(cls)) expected.push_back(line);
  }
  ASSERT_TRUE(held.count("ObelonAgentHeartbeatInstrument"));
  ASSERT_TRUE(held.count("MemoryProfiler"));
  test::AppHostRoot host;
  test::lay_fake_host_root(host.root());
  test::CapturedStream out;
  test::CapturedStream err;
  ReportDeps deps;
  deps.out = out.get();
  deps.err = err.get();
  const auto record = host.data() / "enrolment.json";
  test::write_file(record, R"({"fqdn": "127.0.0.1:8443", "token": "secret"})");
  std::filesystem::permissions(record, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  {
    BareRootLog bare;
    print_instrument_report(deps);
  }
  const auto out_lines = lines_of(out.text());
  ASSERT_EQ(out_lines.size(), 2u + expected.size()) << out.text();
  EXPECT_EQ(out_lines[0], "Instrument Report");
  EXPECT_EQ(std::vector<std::string>(out_lines.begin() + 2, out_lines.end()), expected);
  EXPECT_EQ(err.text(), "");
  EXPECT_FALSE(std::filesystem::exists(host.data() / "crt"));
}

}  // namespace
}  // namespace qor::application

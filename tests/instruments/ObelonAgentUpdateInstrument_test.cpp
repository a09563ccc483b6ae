#include "instruments/qor_ObelonAgentUpdateInstrument.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "platform/qor_ProcessTable.hpp"
#include "storage/qor_storagefiles.hpp"
#include "support/qor_crash_points.hpp"
#include "support/qor_fake_core.hpp"
#include "support/qor_fake_platform.hpp"
#include "support/qor_hooked_tables.hpp"
#include "support/qor_pid_namespace.hpp"
#include "support/qor_test_support.hpp"
#include "support/qor_update_archives.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;
using test::FakeLiveReply;
using test::FakeTimerFactory;
using test::LogCapture;
using test::development_update_signature;
using test::make_zip;
using test::UpdateKeyPair;
using test::ZipMember;

constexpr const char* kIdent = "ObelonAgentUpdateInstrument";

// A command runner that records detached starts.
class RecordingRunner final : public CommandRunner {
 public:
  CommandResult run(const std::string&, const std::vector<std::string>&, const CommandOptions&) override {
    throw NotImplementedError("run");
  }
  pid_t start_detached(const std::string& path, const std::vector<std::string>& args,
                       const DetachedOptions& options) override {
    starts.push_back({path, args, options});
    if (fail) throw OSError("[Errno 8] Exec format error: " + py_str_repr(path));
    // Above any pid the kernel gives out: no process is of this session.
    return 0x7ffffff0;
  }
  struct Start {
    std::string path;
    std::vector<std::string> args;
    DetachedOptions options;
  };
  std::vector<Start> starts;
  bool fail = false;
};

// The instrument with a scripted archive request: the handler runs on the
// test's live reply, or the request raises.
class ScriptedUpdateInstrument final : public ObelonAgentUpdateInstrument {
 public:
  using ObelonAgentUpdateInstrument::ObelonAgentUpdateInstrument;
  std::optional<FakeLiveReply> reply;
  bool no_token = false;
  int requests = 0;
  std::function<void()> during_request;

 protected:
  std::optional<std::string> _request_update_archive(const ServerResponseHandler& handler) override {
    ++requests;
    if (during_request) during_request();
    if (no_token) throw ClientTokenIsNone();
    if (!reply) return std::nullopt;
    ObelonServerRequest request("server.test", "/update", true, false, "GET", HeaderList{}, std::nullopt);
    return handler(request, *reply).response_body;
  }
};

// What a pruning reads of a process: all of it, or it keeps every folder.
const AttributeSet kUseAttributes = ProcessAttribute::CreateTime | ProcessAttribute::Cwd | ProcessAttribute::Exe |
                                        ProcessAttribute::OpenFiles | ProcessAttribute::MappedFiles |
                                        ProcessAttribute::Cmdline;

// The host's process table without the processes that already ran, and
// could not be read, when the case began: the machine's own (a sandbox's
// init, say), which no case starts and whose use no case tells. Every
// process a case starts is seen as the host shows it.
class TableOfTheCase final : public test::HookedProcessTable {
 public:
  TableOfTheCase() : HookedProcessTable(default_process_table(), [](std::string_view, int) {}) {
    for (const ProcessInfo& info : default_process_table()->read_all(kUseAttributes)) {
      if (info.refused) hidden_.emplace_back(info.pid, info.create_time);
    }
  }
  std::vector<ProcessInfo> read_all(AttributeSet attrs, const ReadFailureHandler& on_failure = {}) const override {
    std::vector<ProcessInfo> out = HookedProcessTable::read_all(attrs, on_failure);
    std::erase_if(out, [&](const ProcessInfo& info) {
      return std::any_of(hidden_.begin(), hidden_.end(), [&](const auto& hidden) {
        return hidden.first == info.pid && (!info.create_time || hidden.second == info.create_time);
      });
    });
    return out;
  }

 private:
  std::vector<std::pair<int, std::optional<double>>> hidden_;
};

class UpdateTest : public ::testing::Test {
 protected:
  void TearDown() override { set_default_process_table_for_testing(nullptr); }
  void SetUp() override {
    set_default_process_table_for_testing(std::make_shared<TableOfTheCase>());
    updates = (dir.path() / "Updates").string();
    logs = dir.path() / "Logs";
    fs::create_directories(logs);
    settings.set(ObelonAgentUpdateInstrument::kPathKey, Json(updates));
    settings.set(ObelonAgentUpdateInstrument::kLogPathKey, Json((logs / "owk-obelon-agent.log").string()));
    instrument = std::make_shared<ScriptedUpdateInstrument>(timers, runner);
    instrument->settings = &settings;
    instrument->set_update_public_key_for_testing(UpdateKeyPair::instance().public_base64());
  }
  // A 200 reply that offers `zip` under `name`.
  void offer(const std::string& zip, const std::string& name = "owk_obelon_agent-4.24.0.zip") {
    FakeLiveReply r;
    r.headers = {{"Content-Disposition", "attachment; filename=" + name}};
    r.body = zip;
    instrument->reply = r;
  }
  std::string signed_script_archive(const std::string& script = "#!/bin/sh\necho updated\n") {
    return make_zip({{"update.sh", script}, {"update.sh.sig", UpdateKeyPair::instance().sign(script)}});
  }
  std::vector<std::string> check_lines() {
    std::vector<std::string> out;
    for (const auto& m : log.messages()) {
      if (m.starts_with("Check for") || m.starts_with("Locating UpdateScript") || m.starts_with("Verifying Authenticity of UpdateScript") ||
          m.starts_with("Executing") || m.starts_with("Making"))
        out.push_back(m);
    }
    return out;
  }

  test::TempDir dir;
  std::string updates;
  fs::path logs;
  ObelonAgentSettings settings;
  std::shared_ptr<FakeTimerFactory> timers = std::make_shared<FakeTimerFactory>();
  std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
  std::shared_ptr<ScriptedUpdateInstrument> instrument;
  LogCapture log;
};

// ---------------------------------------------------------------------------
// Class facts and the schedule.

TEST_F(UpdateTest, FactsAndConstants) {
  EXPECT_EQ(instrument->facility(), "qor.Application.Update");
  auto list = instrument->dependency_list();
  EXPECT_EQ(list, (std::vector<std::string>{"qor.Application.Update.Path", "qor.Application.Update.IntervalSeconds"}));
  list.clear();
  EXPECT_EQ(instrument->dependency_list().size(), 2u);
  EXPECT_EQ(UPDATE_SCRIPT_NAMES, (std::vector<std::string>{"update.cmd", "update.sh"}));
  EXPECT_EQ(UPDATE_LOG_FILENAME, "owk-obelon-agent_update.log");
  EXPECT_EQ(UPDATE_LOG_MAX_BYTES, 20000000);
  EXPECT_EQ(UPDATE_LOG_MAX_COUNT, 12);
  EXPECT_FALSE(instrument->update_directory());
  EXPECT_EQ(timers->timers().size(), 0u);
}

TEST_F(UpdateTest, TheScheduleOfArmings) {
  struct Case {
    const char* name;
    Json interval;
    bool no_token;
    std::vector<double> armings;  // the first arming and those after two runs
  };
  const Case cases[] = {
      {"default", nullptr, false, {1.0, 86400.0, 86400.0}},
      {"setting", 3600, false, {1.0, 3600.0, 3600.0}},
      {"fraction", 90.5, false, {1.0, 90.5, 90.5}},
      {"no_token", 3600, true, {1.0, 900.0, 900.0}},
      {"zero", 0, false, {1.0, 86400.0, 86400.0}},
      {"negative", -5, false, {1.0, 86400.0, 86400.0}},
      {"text", "soon", false, {1.0, 86400.0, 86400.0}},
      {"none", "null", false, {1.0, 86400.0, 86400.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    timers = std::make_shared<FakeTimerFactory>();
    SetUp();
    if (std::string(c.name) == "none") {
      settings.set(ObelonAgentUpdateInstrument::kIntervalKey, Json(nullptr));
    } else if (!c.interval.is_null()) {
      settings.set(ObelonAgentUpdateInstrument::kIntervalKey, c.interval);
    }
    instrument->no_token = c.no_token;
    log.clear();
    instrument->begin();
    std::vector<double> armed{timers->last()->interval()};
    for (int run = 0; run < 2; ++run) {
      ASSERT_TRUE(timers->fire_armed());
      ASSERT_EQ(timers->armed_count(), 1u);
      armed.push_back(timers->last()->interval());
    }
    EXPECT_EQ(armed, c.armings);
    EXPECT_EQ(timers->last()->name(), "ObelonAgentUpdateInstrument-qor.Application.Update-PeriodicTimer");
    // One line per bad value, not one per arming.
    EXPECT_LE(log.count_containing("InvalidInterval("), 1u);
  }
}

TEST_F(UpdateTest, NoTokenWaitsFifteenMinutesOnceThenTheSettingAgain) {
  settings.set(ObelonAgentUpdateInstrument::kIntervalKey, Json(3600));
  instrument->no_token = true;
  instrument->begin();
  ASSERT_TRUE(timers->fire_armed());
  EXPECT_DOUBLE_EQ(timers->last()->interval(), 900.0);
  instrument->no_token = false;
  ASSERT_TRUE(timers->fire_armed());
  EXPECT_DOUBLE_EQ(timers->last()->interval(), 3600.0);
  EXPECT_EQ(log.count("Check for ObelonAgentUpdateInstrument resulted in Failure with Step(Request UpdateArchive) and "
                      "Status(ClientToken is None)."),
            1u);
}

TEST_F(UpdateTest, ARestartArmsOneTimerOfTheSettingAlsoDuringARun) {
  settings.set(ObelonAgentUpdateInstrument::kIntervalKey, Json(600));
  instrument->begin();
  ASSERT_TRUE(timers->fire_armed());
  instrument->cease(3000);
  settings.set(ObelonAgentUpdateInstrument::kPathKey, Json(updates + "2"));
  instrument->begin();
  EXPECT_EQ(timers->armed_count(), 1u);
  EXPECT_DOUBLE_EQ(timers->last()->interval(), 600.0);  // not the first second again
  EXPECT_EQ(instrument->update_directory(), updates + "2");
  // The manager restarts the instrument while a run waits on the server.
  instrument->during_request = [&] {
    instrument->cease(3000);
    instrument->begin();
  };
  ASSERT_TRUE(timers->fire_armed());
  EXPECT_EQ(timers->armed_count(), 1u);
  EXPECT_DOUBLE_EQ(timers->last()->interval(), 600.0);
  EXPECT_EQ(timers->most_armed_at_creation(), 0u);  // never two armed at once
}

TEST_F(UpdateTest, CeaseDuringARunLetsItFinishAndArmsNothing) {
  instrument->begin();
  instrument->during_request = [&] { instrument->cease(3000); };
  ASSERT_TRUE(timers->fire_armed());
  EXPECT_EQ(timers->armed_count(), 0u);
  EXPECT_EQ(log.count("Check for ObelonAgentUpdateInstrument resulted in Success with Step(Request UpdateArchive) and "
                      "Status(No UpdateArchive Offered)."),
            1u);
  instrument->during_request = nullptr;
  instrument->begin();  // a begin from outside starts the series again
  EXPECT_EQ(timers->armed_count(), 1u);
}

TEST_F(UpdateTest, CeaseBeforeAnyBeginLogsTheFailedCancel) {
  instrument->cease(3000);
  EXPECT_EQ(log.count_containing("PeriodicCease for ObelonAgentUpdateInstrument is Progressing with UnexpectedException("),
            1u);
}

// ---------------------------------------------------------------------------
// Names and paths.

TEST(UpdatePaths, SplitextJoinAndDirname) {
  const std::pair<const char*, const char*> roots[] = {
      {"pkg-1.2.zip", "pkg-1.2"}, {"pkg.tar.gz", "pkg.tar"}, {".zip", ".zip"}, {"..zip", "..zip"},
      {"pkg", "pkg"},             {"pkg.", "pkg"},           {"pkg.zip; size=10", "pkg"}, {"a.b.c.", "a.b.c"}};
  for (const auto& [name, root] : roots) EXPECT_EQ(update_splitext_root(name), root) << name;
  EXPECT_EQ(update_path_join("/u", "x"), "/u/x");
  EXPECT_EQ(update_path_join("/u/", "x"), "/u/x");
  EXPECT_EQ(update_path_join("", "x"), "x");
  const std::pair<const char*, const char*> dirs[] = {
      {"/var/log/a.log", "/var/log"}, {"/a.log", "/"}, {"//a.log", "//"}, {"a.log", ""}, {"/x//y", "/x"}, {"/x/*[?]/y", "/x/*[?]"}};
  for (const auto& [path, dir] : dirs) EXPECT_EQ(update_path_dirname(path), dir) << path;
}

TEST(UpdatePaths, ArchiveNameFromTheDisposition) {
  struct Case {
    const char* value;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"attachment; filename=pkg-1.2.zip", "pkg-1.2.zip"},
      {"attachment; filename=\"pkg.zip\"", "pkg.zip"},
      {"attachment; filename='pkg.zip'", "pkg.zip"},
      {"attachment; filename=\"'pkg.zip'\"", "pkg.zip"},
      {"attachment; filename=pkg.zip; size=10", "pkg.zip; size=10"},
      {"attachment; filename=../../pkg.zip", "pkg.zip"},
      {"attachment; filename=/tmp/pkg.zip", "pkg.zip"},
      {"attachment; filename=a.zip; filename=b.zip", "a.zip; "},
      {"attachment; filename=", std::nullopt},
      {"attachment; filename=..", std::nullopt},
      {"attachment; filename=dir/", std::nullopt},
      {"attachment; filename=\"\"", std::nullopt},
      {"attachment; filename=bad\x01name.zip", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(update_archive_name_from_disposition(c.value), c.name) << c.value;
  EXPECT_THROW(update_archive_name_from_disposition("attachment"), IndexError);
  EXPECT_THROW(update_archive_name_from_disposition("attachment; filename*=UTF-8''x.zip"), IndexError);
}

// ---------------------------------------------------------------------------
// Reception.

TEST_F(UpdateTest, ReceptionTable) {
  struct Case {
    const char* name;
    int status;
    std::vector<HeaderList::Entry> headers;
    std::optional<std::string> url;
    std::optional<std::string> stored;  // relative to the update directory
    const char* line;                   // the handler's last line
  };
  const std::string success = "AgentUpdateArchiveResponseHandler for ObelonAgentUpdateInstrument resulted in Success with UpdateArchiveFullname(";
  const Case cases[] = {
      {"404", 404, {}, std::nullopt, std::nullopt,
       "AgentUpdateArchiveResponseHandler for ObelonAgentUpdateInstrument resulted in Failure with Step(CheckResponseStatus != Not Found)."},
      {"304", 304, {}, std::nullopt, std::nullopt,
       "AgentUpdateArchiveResponseHandler for ObelonAgentUpdateInstrument resulted in Failure with Step(CheckResponseStatus == 200)."},
      {"204", 204, {}, std::nullopt, std::nullopt,
       "AgentUpdateArchiveResponseHandler for ObelonAgentUpdateInstrument resulted in Failure with Step(CheckResponseStatus == 200)."},
      {"plain", 200, {{"Content-Disposition", "attachment; filename=owk_obelon_agent-1.2.zip"}}, std::nullopt,
       "owk_obelon_agent-1.2/owk_obelon_agent-1.2.zip", nullptr},
      {"header_case", 200, {{"content-disposition", "attachment; filename=\"owk_obelon_agent-q.zip\""}}, std::nullopt,
       "owk_obelon_agent-q/owk_obelon_agent-q.zip", nullptr},
      {"climbing", 200, {{"Content-Disposition", "attachment; filename=../../owk_obelon_agent-p.zip"}}, std::nullopt,
       "owk_obelon_agent-p/owk_obelon_agent-p.zip", nullptr},
      {"url_fallback", 200, {}, std::string("https://server.test:443/x/owk_obelon_agent-5"),
       "owk_obelon_agent-5/owk_obelon_agent-5", nullptr},
      {"empty_header_url", 200, {{"Content-Disposition", ""}}, std::string("https://server.test/x/owk_obelon_agent-a.zip"),
       "owk_obelon_agent-a/owk_obelon_agent-a.zip", nullptr},
      {"no_url", 200, {}, std::nullopt, std::nullopt,
       "AgentUpdateArchiveResponseHandler for ObelonAgentUpdateInstrument resulted in Failure with Step(GetFilenameFromResponse)."},
      {"dotdot", 200, {{"Content-Disposition", "attachment; filename=.."}}, std::nullopt, std::nullopt,
       "AgentUpdateArchiveResponseHandler for ObelonAgentUpdateInstrument resulted in Failure with Step(GetFilenameFromResponse)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    fs::remove_all(updates);
    instrument->begin();
    FakeLiveReply reply;
    reply.status_code = c.status;
    reply.headers = c.headers;
    reply.effective_url = c.url;
    reply.body = "ZIPBYTES";
    ObelonServerRequest request("server.test", "/update", true, false, "GET", HeaderList{}, std::nullopt);
    const ObelonServerResponse record = instrument->_agent_update_archive_response_handler(request, reply);
    EXPECT_EQ(record.response_status, c.status);
    EXPECT_EQ(record.url, "/update");
    if (c.stored) {
      const std::string full = updates + "/" + *c.stored;
      EXPECT_EQ(record.response_body, full);
      EXPECT_EQ(test::read_file(full), "ZIPBYTES");
      EXPECT_EQ(fs::status(full).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
      EXPECT_EQ(fs::status(fs::path(full).parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
      EXPECT_EQ(log.messages().back(), success + full + ").");
    } else {
      EXPECT_FALSE(record.response_body);
      EXPECT_EQ(reply.body_reads, 0);
      EXPECT_FALSE(fs::exists(updates) && !fs::is_empty(updates));
      EXPECT_EQ(log.messages().back(), c.line);
    }
  }
}

TEST_F(UpdateTest, ReceptionFailuresOnDisk) {
  instrument->begin();
  ObelonServerRequest request("server.test", "/update", true, false, "GET", HeaderList{}, std::nullopt);
  const std::string write_failure =
      "AgentUpdateArchiveResponseHandler for ObelonAgentUpdateInstrument resulted in Failure with Step(WriteUpdateArchive).";
  // A file where the versioned directory belongs.
  fs::create_directories(updates);
  test::write_file(fs::path(updates) / "owk_obelon_agent-blocked", "x");
  FakeLiveReply blocked;
  blocked.headers = {{"Content-Disposition", "attachment; filename=owk_obelon_agent-blocked.zip"}};
  EXPECT_FALSE(instrument->_agent_update_archive_response_handler(request, blocked).response_body);
  EXPECT_EQ(log.messages().back(), write_failure);
  // A link where the versioned directory belongs.
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", fs::path(updates) / "owk_obelon_agent-linked");
  FakeLiveReply linked;
  linked.headers = {{"Content-Disposition", "attachment; filename=owk_obelon_agent-linked.zip"}};
  EXPECT_FALSE(instrument->_agent_update_archive_response_handler(request, linked).response_body);
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
  // A body that breaks at once leaves no file.
  FakeLiveReply broken;
  broken.headers = {{"Content-Disposition", "attachment; filename=owk_obelon_agent-broken.zip"}};
  broken.body_breaks = true;
  EXPECT_FALSE(instrument->_agent_update_archive_response_handler(request, broken).response_body);
  EXPECT_TRUE(fs::is_empty(fs::path(updates) / "owk_obelon_agent-broken"));
  EXPECT_EQ(log.count_containing("WriteUpdateArchive for ObelonAgentUpdateInstrument resulted in Failure with UnexpectedException("), 3u);
  // An existing directory is used as it is and its file replaced.
  const fs::path big_zip = fs::path(updates) / "owk_obelon_agent-big" / "owk_obelon_agent-big.zip";
  FakeLiveReply small;
  small.headers = {{"Content-Disposition", "attachment; filename=owk_obelon_agent-big.zip"}};
  small.body = "first";
  EXPECT_EQ(instrument->_agent_update_archive_response_handler(request, small).response_body, big_zip.string());
  small.body = "small";
  log.clear();
  EXPECT_EQ(instrument->_agent_update_archive_response_handler(request, small).response_body, big_zip.string());
  EXPECT_EQ(test::read_file(big_zip), "small");
  for (const auto& m : log.messages()) EXPECT_FALSE(m.starts_with("CreateUpdateDirectoryVersioned")) << m;
  // A download that breaks halfway, or passes the cap, leaves the archive
  // that was there whole and nothing beside it.
  instrument->set_archive_cap_for_testing(10000);
  FakeLiveReply halfway;
  halfway.headers = small.headers;
  halfway.body = std::string(9000, 'h');
  halfway.breaks_after = 4096;
  FakeLiveReply over_cap;
  over_cap.headers = small.headers;
  over_cap.body = std::string(10001, 'z');
  for (FakeLiveReply* reply : {&halfway, &over_cap}) {
    log.clear();
    EXPECT_FALSE(instrument->_agent_update_archive_response_handler(request, *reply).response_body);
    EXPECT_EQ(log.messages().back(), write_failure);
    EXPECT_EQ(test::read_file(big_zip), "small");
    EXPECT_EQ(std::distance(fs::directory_iterator(big_zip.parent_path()), fs::directory_iterator()), 1);
  }
}

// Only an archive whose versioned folder the pruning sees is stored: under
// any other name every offer would leave a folder behind for good. A
// refused name reads no body and leaves nothing on disk.
TEST_F(UpdateTest, ArchiveNamesThePruningCannotSeeAreRefused) {
  struct Case {
    const char* source;  // the Content-Disposition value, or the URL when `url`
    bool url;
    std::optional<std::string> stored;  // relative to the update directory; none: refused as `name`
    const char* name;
  };
  const Case cases[] = {
      {"attachment; filename=owk_obelon_agent-4.24.0.zip", false,
       "owk_obelon_agent-4.24.0/owk_obelon_agent-4.24.0.zip", nullptr},
      {"attachment; filename=owk_obelon_agent", false, "owk_obelon_agent/owk_obelon_agent", nullptr},
      {"attachment; filename=\"../owk_obelon_agent.zip\"", false, "owk_obelon_agent/owk_obelon_agent.zip", nullptr},
      {"https://server.test/x/owk_obelon_agent-5.zip", true, "owk_obelon_agent-5/owk_obelon_agent-5.zip", nullptr},
      {"attachment; filename=x0.zip", false, std::nullopt, "x0.zip"},
      {"attachment; filename=pkg-1.2.zip", false, std::nullopt, "pkg-1.2.zip"},
      {"attachment; filename=OWK_OBELON_AGENT-4.24.0.zip", false, std::nullopt, "OWK_OBELON_AGENT-4.24.0.zip"},
      {"attachment; filename=owk-obelon-agent-4.24.0.zip", false, std::nullopt, "owk-obelon-agent-4.24.0.zip"},
      {"attachment; filename=owk_obelon_agen.zip", false, std::nullopt, "owk_obelon_agen.zip"},
      {"attachment; filename= owk_obelon_agent-4.24.0.zip", false, std::nullopt, " owk_obelon_agent-4.24.0.zip"},
      {"attachment; filename=.owk_obelon_agent-4.24.0.zip", false, std::nullopt, ".owk_obelon_agent-4.24.0.zip"},
      {"attachment; filename=../owk_obelon_agent/x.zip", false, std::nullopt, "x.zip"},
      {"https://server.test:443/update", true, std::nullopt, "update"},
  };
  ObelonServerRequest request("server.test", "/update", true, false, "GET", HeaderList{}, std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    fs::remove_all(updates);
    instrument->begin();
    log.clear();
    FakeLiveReply reply;
    if (c.url) {
      reply.effective_url = c.source;
    } else {
      reply.headers = {{"Content-Disposition", c.source}};
    }
    reply.body = "ZIPBYTES";
    const ObelonServerResponse record = instrument->_agent_update_archive_response_handler(request, reply);
    if (c.stored) {
      EXPECT_EQ(record.response_body, updates + "/" + *c.stored);
      EXPECT_EQ(test::read_file(updates + "/" + *c.stored), "ZIPBYTES");
      continue;
    }
    EXPECT_FALSE(record.response_body);
    EXPECT_EQ(record.response_status, 200);
    EXPECT_EQ(reply.body_reads, 0);
    EXPECT_FALSE(fs::exists(updates) && !fs::is_empty(updates));
    EXPECT_EQ(log.messages().back(),
              std::string("AgentUpdateArchiveResponseHandler for ObelonAgentUpdateInstrument resulted in Failure with "
                          "Step(CheckUpdateArchiveName) and UpdateArchiveName(") +
                  c.name + ").");
    EXPECT_EQ(log.count_containing("resulted in Failure"), 1u);
  }
}

// ---------------------------------------------------------------------------
// The signature check.

TEST_F(UpdateTest, SignatureCheckTable) {
  const std::string lf = "#!/bin/sh\necho one\necho two\n";
  const std::string crlf = "#!/bin/sh\r\necho one\r\necho two\r\n";
  const std::string lone_cr = "#!/bin/sh\recho one\necho two\n";
  const auto& keys = UpdateKeyPair::instance();
  using Scheme = UpdateKeyPair::Scheme;
  const std::string found = "Locating Update Script Signature with File(%s.sig) resulted in a FileNotFound.";
  const std::string invalid =
      "Verifying Authenticity of Update Script against the Update Script Signature resulted Failure with Reason(Invalid Signature).";
  const std::string hashing = "Hashing Update Script resulted in an UnexpectedException(";
  struct Case {
    const char* name;
    std::optional<std::string> script;
    std::optional<std::string> signature;  // none: no .sig file
    bool sig_is_directory;
    bool verifies;
    std::string last_line;  // prefix of the last line
  };
  const Case cases[] = {
      {"valid", lf, keys.sign(lf), false, true,
       "Verifying Authenticity of Update Script against the Update Script Signature resulted in Success."},
      {"no_sig", lf, std::nullopt, false, false, "Locating Update Script Signature with File("},
      {"sig_directory", lf, std::nullopt, true, false, "Locating Update Script Signature with File("},
      {"empty_sig", lf, std::string(), false, false, "Reading Update Script Signature from File("},
      {"crlf_signed_raw", crlf, keys.sign(crlf), false, false, hashing},
      {"lone_cr", lone_cr, keys.sign(lone_cr), false, false, hashing},
      {"crlf_signed_as_lf", crlf, keys.sign(lf), false, false, hashing},
      {"extra_byte", lf, keys.sign(lf) + "\n", false, false, invalid},
      {"sha1", lf, keys.sign(lf, Scheme::Pkcs1Sha1), false, false, invalid},
      {"pss", lf, keys.sign(lf, Scheme::PssSha256), false, false, invalid},
      {"other_text", lf + "rm -rf /tmp/x\n", keys.sign(lf), false, false, invalid},
      {"no_script", std::nullopt, keys.sign(lf), false, false, hashing},
      {"not_utf8", std::string("#!/bin/sh\necho \xff\xfe\n"), keys.sign("#!/bin/sh\necho \xff\xfe\n"), false, false, hashing},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir.path() / ("sig" + std::to_string(n++));
    fs::create_directories(folder);
    const std::string script = (folder / "update.sh").string();
    if (c.script) test::write_file(script, *c.script);
    if (c.signature) test::write_file(script + ".sig", *c.signature);
    if (c.sig_is_directory) fs::create_directories(script + ".sig");
    log.clear();
    EXPECT_EQ(instrument->_verify_update_script_authenticity(script), c.verifies);
    ASSERT_FALSE(log.messages().empty());
    EXPECT_TRUE(log.messages().back().starts_with(c.last_line)) << log.messages().back();
    (void)found;
  }
}

TEST_F(UpdateTest, AValidSignatureLogsEveryStepInOrder) {
  const std::string script_text = "#!/bin/sh\nexit 0\n";
  const std::string script = (dir.path() / "update.sh").string();
  test::write_file(script, script_text);
  test::write_file(script + ".sig", UpdateKeyPair::instance().sign(script_text));
  ASSERT_TRUE(instrument->_verify_update_script_authenticity(script));
  const auto messages = log.messages();
  ASSERT_EQ(messages.size(), 8u);
  EXPECT_EQ(messages[0], "Locating Update Script Signature...");
  EXPECT_EQ(messages[1], "Reading Update Script Signature...");
  EXPECT_EQ(messages[2], "Hashing Update Script...");
  EXPECT_TRUE(messages[3].starts_with("Hashing Update Script resulted in Hash(")) << messages[3];
  EXPECT_EQ(messages[3].size(), std::string("Hashing Update Script resulted in Hash().").size() + 64);
  EXPECT_EQ(messages[4], "Loading Update Script Public Key...");
  EXPECT_EQ(messages[5], "Loading Update Script Public Key resulted in Success.");
  EXPECT_EQ(messages[6], "Verifying Authenticity of Update Script against the Update Script Signature...");
  EXPECT_EQ(messages[7], "Verifying Authenticity of Update Script against the Update Script Signature resulted in Success.");
  // A key that is not a key.
  instrument->set_update_public_key_for_testing(test::base64_text("not a key"));
  log.clear();
  EXPECT_FALSE(instrument->_verify_update_script_authenticity(script));
  EXPECT_TRUE(log.messages().back().starts_with("Loading Update Script Public Key resulted in an UnexpectedException("));
}

// ---------------------------------------------------------------------------
// Pruning.

TEST_F(UpdateTest, PruningTable) {
  struct Case {
    const char* name;
    std::vector<std::string> dirs;    // versioned directories below the update path
    std::vector<std::string> files;   // matching files below the update path
    std::vector<std::string> kept;    // entries of the update path afterwards
    std::vector<std::string> removal; // RemovalTarget names, in order
  };
  const Case cases[] = {
      {"abc", {"owk_obelon_agent-A", "owk_obelon_agent-B", "owk_obelon_agent-C"}, {}, {"owk_obelon_agent-C"},
       {"owk_obelon_agent-B", "owk_obelon_agent-A"}},
      {"one", {"owk_obelon_agent-4.1"}, {}, {"owk_obelon_agent-4.1"}, {}},
      {"none", {}, {}, {}, {}},
      {"text_order", {"owk_obelon_agent-4.10", "owk_obelon_agent-4.9"}, {}, {"owk_obelon_agent-4.9"}, {"owk_obelon_agent-4.10"}},
      {"file_last", {"owk_obelon_agent-1", "owk_obelon_agent-2"}, {"owk_obelon_agent-9.zip"}, {"owk_obelon_agent-9.zip"},
       {"owk_obelon_agent-2", "owk_obelon_agent-1"}},
      {"file_earlier", {"owk_obelon_agent-2"}, {"owk_obelon_agent-1.zip"}, {"owk_obelon_agent-1.zip", "owk_obelon_agent-2"},
       {"owk_obelon_agent-1.zip"}},
      {"other_names", {"other", "owk_obelon_agent-1"}, {}, {"other", "owk_obelon_agent-1"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(updates);
    fs::create_directories(updates);
    for (const auto& d : c.dirs) {
      fs::create_directories(fs::path(updates) / d / "inner");
      test::write_file(fs::path(updates) / d / "inner" / "f", "x");
    }
    for (const auto& f : c.files) test::write_file(fs::path(updates) / f, "x");
    instrument->begin();
    log.clear();
    instrument->_cleanup();
    std::vector<std::string> kept;
    for (const auto& e : fs::directory_iterator(updates)) kept.push_back(e.path().filename().string());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, c.kept);
    std::vector<std::string> removal;
    for (const auto& m : log.messages()) {
      const std::string prefix = "Cleanup for ObelonAgentUpdateInstrument Progressing with RemovalTarget(" + updates + "/";
      if (m.starts_with(prefix)) removal.push_back(m.substr(prefix.size(), m.size() - prefix.size() - 2));
    }
    EXPECT_EQ(removal, c.removal);
    EXPECT_EQ(log.messages().back(), "Cleanup for ObelonAgentUpdateInstrument is Complete.");
  }
}

TEST_F(UpdateTest, PruningNeverFollowsALink) {
  fs::create_directories(updates);
  fs::create_directories(dir.path() / "precious" / "sub");
  test::write_file(dir.path() / "precious" / "sub" / "keep", "x");
  fs::create_directory_symlink(dir.path() / "precious", fs::path(updates) / "owk_obelon_agent-1-link");
  fs::create_directories(fs::path(updates) / "owk_obelon_agent-0" );
  fs::create_directory_symlink(dir.path() / "precious", fs::path(updates) / "owk_obelon_agent-0" / "inner-link");
  fs::create_directories(fs::path(updates) / "owk_obelon_agent-9");
  instrument->begin();
  instrument->_cleanup();
  EXPECT_TRUE(fs::exists(dir.path() / "precious" / "sub" / "keep"));
  EXPECT_TRUE(fs::is_symlink(fs::path(updates) / "owk_obelon_agent-1-link"));
  EXPECT_FALSE(fs::exists(fs::path(updates) / "owk_obelon_agent-0"));
}

TEST_F(UpdateTest, OldLogsAndTheRotation) {
  for (int i = 1; i <= 7; ++i) test::write_file(logs / ("owk-obelon-agent_update-2024-0" + std::to_string(i) + ".log"), "x");
  test::write_file(logs / "owk-obelon-agent_update.log.3", "backup");
  test::write_file(logs / "owk-obelon-agent_update.log", std::string(19999999, 'u'));
  instrument->begin();
  instrument->_cleanup();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(logs)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"owk-obelon-agent_update-2024-03.log", "owk-obelon-agent_update-2024-04.log",
                                            "owk-obelon-agent_update-2024-05.log", "owk-obelon-agent_update-2024-06.log",
                                            "owk-obelon-agent_update-2024-07.log", "owk-obelon-agent_update.log",
                                            "owk-obelon-agent_update.log.3"}));
  const std::string prefix = "Cleanup for ObelonAgentUpdateInstrument Progressing with RemovalTarget(" + logs.string() + "/";
  std::vector<std::string> removal;
  for (const auto& m : log.messages()) {
    if (m.starts_with(prefix)) removal.push_back(m);
  }
  EXPECT_EQ(removal, (std::vector<std::string>{prefix + "owk-obelon-agent_update-2024-02.log).",
                                               prefix + "owk-obelon-agent_update-2024-01.log)."}));
  // One byte more: the log rotates.
  test::write_file(logs / "owk-obelon-agent_update.log", std::string(20000000, 'u'));
  instrument->_cleanup();
  EXPECT_FALSE(fs::exists(logs / "owk-obelon-agent_update.log"));
  EXPECT_EQ(fs::file_size(logs / "owk-obelon-agent_update.log.1"), 20000000u);
  EXPECT_EQ(test::read_file(logs / "owk-obelon-agent_update.log.4"), "backup");
}

// A directory among the old logs ends the cleanup with its error; the
// period's error is logged and the series goes on (no lost self-update).
TEST_F(UpdateTest, ADirectoryAmongTheOldLogsFailsTheRunButNotTheSeries) {
  for (int i = 1; i <= 5; ++i) test::write_file(logs / ("owk-obelon-agent_update-2024-1" + std::to_string(i) + ".log"), "x");
  fs::create_directories(logs / "owk-obelon-agent_update-2024-00.d");
  test::write_file(logs / "owk-obelon-agent_update.log", std::string(20000000, 'u'));
  instrument->begin();
  EXPECT_THROW(instrument->_cleanup(), OSError);
  EXPECT_TRUE(fs::exists(logs / "owk-obelon-agent_update.log"));  // not rotated
  ASSERT_TRUE(timers->fire_armed());
  EXPECT_EQ(instrument->requests, 0);  // no check in that run
  EXPECT_EQ(timers->armed_count(), 1u);  // but the next run is armed
  EXPECT_EQ(log.count_containing("PeriodicCall for ObelonAgentUpdateInstrument resulted in an UnexpectedException("), 1u);
}

TEST_F(UpdateTest, NoUpdateDirectoryStillRunsTheLogSteps) {
  settings.set(ObelonAgentUpdateInstrument::kPathKey, Json(nullptr));
  instrument->begin();
  instrument->_cleanup();
  EXPECT_EQ(log.messages().back(), "Cleanup for ObelonAgentUpdateInstrument is Complete.");
}

// ---------------------------------------------------------------------------
// The check.

TEST_F(UpdateTest, CheckTable) {
  const std::string script = "#!/bin/sh\necho updated\n";
  const auto& keys = UpdateKeyPair::instance();
  const std::string cmd = "@echo off\r\n";
  struct Case {
    const char* name;
    std::optional<std::string> zip;  // none: nothing offered
    bool started;
    std::string last_line;  // prefix of the last check line
    std::string archive_name = "owk_obelon_agent-4.24.0.zip";
  };
  const std::string v = updates + "/owk_obelon_agent-4.24.0";
  const Case cases[] = {
      {"nothing", std::nullopt, false,
       "Check for ObelonAgentUpdateInstrument resulted in Success with Step(Request UpdateArchive) and Status(No UpdateArchive Offered)."},
      {"refused_name", signed_script_archive(script), false,
       "Check for ObelonAgentUpdateInstrument resulted in Failure with Step(Request UpdateArchive) and "
       "Status(UpdateArchiveName:\"x0.zip\" Refused).",
       "x0.zip"},
      {"not_zip", std::string("this is no archive"), false,
       "Check for ObelonAgentUpdateInstrument resulted in Failure with Step(Extract UpdateArchive:"},
      {"ok", signed_script_archive(script), true, "Check for ObelonAgentUpdateInstrument is Complete."},
      {"subdirectory_only", make_zip({{"sub/update.sh", script}, {"sub/update.sh.sig", keys.sign(script)}}), false,
       "Locating UpdateScript with Directory(" + v + ") resulted in Failure."},
      {"letter_case", make_zip({{"Update.sh", script}, {"Update.sh.sig", keys.sign(script)}}), false,
       "Locating UpdateScript with Directory(" + v + ") resulted in Failure."},
      {"bad_signature", make_zip({{"update.sh", script}, {"update.sh.sig", keys.sign("other")}}), false,
       "Verifying Authenticity of UpdateScript(" + v + "/update.sh) resulted in Failure."},
      {"no_signature", make_zip({{"update.sh", script}}), false,
       "Verifying Authenticity of UpdateScript(" + v + "/update.sh) resulted in Failure."},
      {"zip_slip", make_zip({{"../escaped.sh", "x"}, {"/abs-escaped.sh", "x"}, {"update.sh", script},
                             {"update.sh.sig", keys.sign(script)}}),
       true, "Check for ObelonAgentUpdateInstrument is Complete."},
      {"link_member", make_zip({{"update.sh", "/etc/passwd", true}, {"update.sh.sig", keys.sign("/etc/passwd")}}), false,
       "Locating UpdateScript with Directory(" + v + ") resulted in Failure."},
      {"cmd_and_sh", make_zip({{"update.cmd", cmd}, {"update.cmd.sig", keys.sign(cmd)}, {"update.sh", script},
                               {"update.sh.sig", keys.sign(script)}}),
       false, "Verifying Authenticity of UpdateScript("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.path() / "Updates");
    fs::remove(dir.path() / "escaped.sh");
    runner->starts.clear();
    if (c.zip) {
      offer(*c.zip, c.archive_name);
    } else {
      instrument->reply.reset();
    }
    instrument->begin();
    log.clear();
    instrument->_check_and_update();
    const auto lines = check_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with(c.last_line)) << lines.back();
    EXPECT_EQ(runner->starts.size(), c.started ? 1u : 0u);
    EXPECT_FALSE(fs::exists(dir.path() / "escaped.sh"));
    EXPECT_FALSE(fs::exists("/abs-escaped.sh"));
    if (c.started) {
      const auto& start = runner->starts[0];
      EXPECT_EQ(start.path, v + "/update.sh");
      EXPECT_TRUE(start.args.empty());
      EXPECT_EQ(start.options.working_directory, v);
      EXPECT_TRUE(start.options.inherit_environment);
      EXPECT_TRUE(start.options.inherit_standard_streams);
      EXPECT_TRUE(start.options.expected_identity);
      EXPECT_EQ(fs::status(v + "/update.sh").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
      EXPECT_EQ(log.count("Locating UpdateScript with Directory(" + v + ") resulted in Success with File(['update.sh'])."), 1u);
      EXPECT_EQ(log.count("Executing UpdateScript(" + v + "/update.sh) with Args({'cwd': '" + v +
                          "', 'start_new_session': True}) resulted in Success."),
                1u);
    } else if (c.zip) {
      EXPECT_EQ(log.count_containing("Making Update Script Executable"), 0u);
    }
    if (std::string(c.name) == "cmd_and_sh") {
      EXPECT_EQ(log.count_containing("resulted in Success with File(['update."), 1u);
      EXPECT_EQ(log.count_containing("'update.cmd', 'update.sh'") + log.count_containing("'update.sh', 'update.cmd'"), 1u);
    }
  }
}

enum class Claim { Unpacked, Compressed };

// `zip` with the size its local header and its central directory claim for
// `member` (the unpacked or the compressed one) set to `claimed`; the data
// stays as it is.
std::string with_claimed_size(std::string zip, const std::string& member, std::uint32_t claimed,
                              Claim which = Claim::Unpacked) {
  const std::size_t local_field = which == Claim::Unpacked ? 22 : 18;
  const std::size_t central_field = which == Claim::Unpacked ? 24 : 20;
  const auto u16 = [&](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(zip[at])) |
           static_cast<std::size_t>(static_cast<unsigned char>(zip[at + 1])) << 8;
  };
  const auto put32 = [&](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) zip[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
  };
  int patched = 0;
  for (std::size_t at = 0; at + 46 + member.size() <= zip.size(); ++at) {
    if (zip.compare(at, 4, "PK\x03\x04") == 0 && u16(at + 26) == member.size() &&
        zip.compare(at + 30, member.size(), member) == 0) {
      put32(at + local_field, claimed);
      ++patched;
    }
    if (zip.compare(at, 4, "PK\x01\x02") == 0 && u16(at + 28) == member.size() &&
        zip.compare(at + 46, member.size(), member) == 0) {
      put32(at + central_field, claimed);
      ++patched;
    }
  }
  EXPECT_EQ(patched, 2) << member;
  return zip;
}

// The compressed size of `member` as the archive's directory gives it.
std::uint64_t compressed_size(const std::string& zip, const std::string& member) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(zip.data(), zip.size(), 0, &error);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_stat_t stat;
  zip_stat_init(&stat);
  const bool found = archive != nullptr && zip_stat(archive, member.c_str(), 0, &stat) == 0;
  if (archive != nullptr) zip_discard(archive);
  zip_error_fini(&error);
  EXPECT_TRUE(found) << member;
  return found ? stat.comp_size : 0;
}

// An archive that would fill the disk is refused while it is unpacked, by
// what it claims or, when its claims lie, by the bytes counted as they
// inflate: nothing runs, nothing stays beside the archive but the members
// unpacked whole before the refusal, and nothing is written outside its
// versioned folder.
TEST_F(UpdateTest, TheExtractionCapsHold) {
  const std::string script = "#!/bin/sh\necho updated\n";
  const std::vector<ZipMember> signed_script{{"update.sh", script},
                                             {"update.sh.sig", UpdateKeyPair::instance().sign(script)}};
  // A few MiB of zeros deflate about 1000 to 1.
  std::vector<ZipMember> bomb_members = signed_script;
  bomb_members.push_back({"zeros.bin", std::string(std::size_t{4} << 20, '\0')});
  const std::string bomb = make_zip(bomb_members);
  const std::string ratio_refusal = "the member 'zeros.bin' unpacks to more than 200 times its " +
                                    std::to_string(compressed_size(bomb, "zeros.bin")) + " compressed bytes";
  // Random bytes do not deflate: 1.5 MiB in three members against a cap of 1 MiB.
  std::mt19937 random(20260101);
  std::vector<ZipMember> random_members;
  for (int i = 0; i < 3; ++i) {
    std::string data(512 * 1024, '\0');
    for (char& c : data) c = static_cast<char>(random());
    random_members.push_back({"r" + std::to_string(i), data});
  }
  const std::string randoms = make_zip(random_members);
  std::string lying_randoms = randoms;
  for (const auto& m : random_members) lying_randoms = with_claimed_size(lying_randoms, m.name, 1);
  std::vector<ZipMember> many;
  for (int i = 0; i < 6; ++i) many.push_back({"m" + std::to_string(i), "x"});
  // Compressed sizes that the archive cannot hold: one member claiming as
  // many compressed bytes as it unpacks to, and two members each claiming
  // less than the archive but more than it together.
  const std::string bomb_size = std::to_string(bomb.size());
  const std::string compressed_lying = with_claimed_size(bomb, "zeros.bin", 4u << 20, Claim::Compressed);
  std::vector<ZipMember> letter_members;
  for (int i = 0; i < 2; ++i) {
    std::string data(20000, 'a');
    for (char& c : data) c = static_cast<char>('a' + random() % 26);
    letter_members.push_back({"l" + std::to_string(i), data});
  }
  std::string letters = make_zip(letter_members);
  const std::uint32_t share = static_cast<std::uint32_t>(letters.size() * 3 / 5);
  const std::string letters_size = std::to_string(letters.size());
  for (const auto& m : letter_members) {
    EXPECT_LT(compressed_size(letters, m.name), share);
    letters = with_claimed_size(letters, m.name, share, Claim::Compressed);
  }

  const std::string archive = "owk_obelon_agent-4.24.0.zip";
  struct Case {
    const char* name;
    std::optional<ZipExtractLimits> limits;  // none: the instrument's own
    std::string zip;
    std::string refusal;
    std::set<std::string> left;  // the versioned folder afterwards
  };
  const Case cases[] = {
      {"ratio_claimed", std::nullopt, bomb, ratio_refusal, {archive}},
      {"ratio_lying", std::nullopt, with_claimed_size(bomb, "zeros.bin", 4096), ratio_refusal,
       {archive, "update.sh", "update.sh.sig"}},
      {"total_claimed", ZipExtractLimits{10000, 1u << 20, 200}, randoms, "the archive unpacks to more than 1048576 bytes",
       {archive}},
      {"total_lying", ZipExtractLimits{10000, 1u << 20, 200}, lying_randoms,
       "the archive unpacks to more than 1048576 bytes", {archive, "r0", "r1"}},
      {"members", ZipExtractLimits{5, 1u << 20, 200}, make_zip(many), "the archive holds 6 members, more than 5",
       {archive}},
      {"one_big_member", ZipExtractLimits{100, 1000, 1000}, make_zip({{"big", std::string(1001, 'b')}}),
       "the archive unpacks to more than 1000 bytes", {archive}},
      {"compressed_lying", std::nullopt, compressed_lying,
       "the archive is inconsistent: the member 'zeros.bin' claims 4194304 compressed bytes, more than the archive's " +
           bomb_size + " bytes",
       {archive}},
      {"compressed_sum", std::nullopt, letters,
       "the archive is inconsistent: its members claim " + std::to_string(2 * share) +
           " compressed bytes, more than the archive's " + letters_size + " bytes",
       {archive}},
  };
  const std::string v = updates + "/owk_obelon_agent-4.24.0";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(updates);
    runner->starts.clear();
    instrument->set_extract_limits_for_testing(c.limits.value_or(UPDATE_ARCHIVE_EXTRACT_LIMITS));
    offer(c.zip, archive);
    instrument->begin();
    log.clear();
    instrument->_check_and_update();
    EXPECT_EQ(check_lines().back(), "Check for ObelonAgentUpdateInstrument resulted in Failure with Step(Extract UpdateArchive:\"" +
                                        v + "/" + archive + "\" to UpdateFolder:\"" + v + "\") and Exception(" +
                                        c.refusal + ").");
    EXPECT_TRUE(runner->starts.empty());
    EXPECT_EQ(log.count_containing("Making Update Script Executable"), 0u);
    EXPECT_EQ(std::distance(fs::directory_iterator(updates), fs::directory_iterator()), 1);
    std::set<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(v)) left.insert(fs::relative(entry.path(), v).string());
    EXPECT_EQ(left, c.left);
  }
}

// ---------------------------------------------------------------------------
// Disk use and descriptors across offers.

// Offers at every check leave at most one archive's worth on disk: an
// archive offered again under its name replaces what its folder held, and
// a name the pruning cannot see is refused.
TEST_F(UpdateTest, RepeatedOffersKeepTheUpdateFolderBounded) {
  constexpr std::size_t kMember = 64 * 1024;
  std::mt19937 random(20260102);
  const auto noise = [&] {
    std::string data(kMember, '\0');
    for (char& c : data) c = static_cast<char>(random());
    return data;
  };
  const std::string v = "owk_obelon_agent-4.24.0";
  struct Case {
    const char* name;
    std::function<std::string(int)> archive;  // the archive's name at offer i
    std::function<std::string(int)> member;   // its one member's name
    std::set<std::string> left;               // below the update directory afterwards
  };
  const Case cases[] = {
      {"names_without_the_prefix", [](int i) { return "x" + std::to_string(i) + ".zip"; },
       [](int) { return std::string("payload"); }, {}},
      {"one_name_a_new_member_each_time", [&](int) { return v + ".zip"; }, [](int i) { return "m" + std::to_string(i); },
       {v, v + "/" + v + ".zip", v + "/m5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(updates);
    instrument->begin();
    for (int i = 0; i < 6; ++i) {
      offer(make_zip({{c.member(i), noise()}}), c.archive(i));
      (*instrument)();
    }
    std::set<std::string> left;
    std::uintmax_t bytes = 0;
    if (fs::exists(updates)) {
      for (const auto& entry : fs::recursive_directory_iterator(updates)) {
        left.insert(fs::relative(entry.path(), updates).string());
        if (entry.is_regular_file()) bytes += entry.file_size();
      }
    }
    EXPECT_EQ(left, c.left);
    EXPECT_LE(bytes, 2 * (kMember + 1024));
  }
}

// The regular files below `folder` relative to it, without the archive
// `skip` and the temporary files of its download; none when there is no
// folder.
std::optional<std::set<std::string>> files_below(const fs::path& folder, const std::string& skip) {
  if (!fs::exists(folder)) return std::nullopt;
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(entry.path(), folder).string();
    if (entry.is_regular_file() && name != skip && !storagefiles::is_temporary_name_for(name, skip)) out.insert(name);
  }
  return out;
}

// A run killed at any point of its download or unpack leaves the versioned
// folder with the members of one archive, never a mix of two (or, between
// the two renames that replace it, no folder); what the kill left beside it
// is removed by the next run, and the script that runs is the one of the
// folder made whole. The kills fall at each file call of the run in turn,
// in a forked child, so every step of the run is killed once.
TEST_F(UpdateTest, ARunKilledAtEachFileCallLeavesOneWholeArchive) {
  const std::string script = "#!/bin/sh\necho updated\n";
  const std::string archive = "owk_obelon_agent-4.24.0.zip";
  const fs::path v = fs::path(updates) / "owk_obelon_agent-4.24.0";
  std::string zips[2];
  std::set<std::string> names[2];
  for (int which = 0; which < 2; ++which) {
    std::vector<ZipMember> members{{"update.sh", script}, {"update.sh.sig", UpdateKeyPair::instance().sign(script)}};
    for (int i = 0; i < 6; ++i) {
      members.push_back({std::string(1, static_cast<char>('a' + which)) + "/" + std::to_string(i % 2) + "/" +
                             std::to_string(i),
                         std::string(2000, 'x')});
    }
    for (const ZipMember& m : members) names[which].insert(m.name);
    zips[which] = make_zip(members);
  }
  instrument->begin();
  offer(zips[0], archive);
  instrument->_check_and_update();
  ASSERT_EQ(files_below(v, archive), names[0]);
  // The file calls of one run that replaces the folder's archive.
  offer(zips[1], archive);
  std::size_t steps = 0;
  {
    test::FailingCalls counting(updates);
    instrument->_check_and_update();
    counting.stop();
    steps = counting.count();
  }
  ASSERT_EQ(files_below(v, archive), names[1]);
  ASSERT_GE(steps, 10u) << "a run replacing the archive makes its files and renames";

  std::size_t killed = 0;
  for (std::size_t k = 0; k <= steps; ++k) {
    SCOPED_TRACE("killed at file call " + std::to_string(k) + " of " + std::to_string(steps));
    const int next = static_cast<int>(k % 2);
    offer(zips[next], archive);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      test::FailPlan plan;
      plan.call = k;
      plan.kill = true;
      test::FailingCalls kill_at(updates, plan);
      instrument->_check_and_update();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Every call is killed; past the last one the run ends by itself.
    if (k < steps) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    killed += WIFSIGNALED(status) ? 1 : 0;
    const auto now = files_below(v, archive);
    EXPECT_TRUE(!now || *now == names[0] || *now == names[1]) << [&] {
      std::string all;
      for (const auto& n : now.value_or(std::set<std::string>{})) all += n + " ";
      return all;
    }();
    runner->starts.clear();
    (*instrument)();
    std::set<std::string> entries;
    for (const auto& entry : fs::directory_iterator(updates)) entries.insert(entry.path().filename().string());
    EXPECT_EQ(entries, (std::set<std::string>{"owk_obelon_agent-4.24.0"}));
    EXPECT_EQ(files_below(v, archive), names[next]);
    ASSERT_EQ(runner->starts.size(), 1u);
    EXPECT_EQ(runner->starts[0].path, v.string() + "/update.sh");
  }
  std::cout << killed << " of " << steps + 1 << " runs were killed before they ended\n";
  EXPECT_EQ(killed, steps);
}

// The regular files below `folder` and their bytes, without the archive
// `skip` and the temporary files of its download; none when there is no
// folder.
std::optional<std::map<std::string, std::string>> members_below(const fs::path& folder, const std::string& skip) {
  if (!fs::exists(folder)) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(entry.path(), folder).string();
    if (entry.is_regular_file() && name != skip && !storagefiles::is_temporary_name_for(name, skip)) {
      out[name] = test::read_file(entry.path());
    }
  }
  return out;
}

// The same name offered again, its download and the swap of its folder
// copied before every file call in the update folder: at each moment the
// versioned folder holds one archive's members, every one whole, or (between
// the two renames) is absent; a run from each copy leaves the new members
// alone in it, nothing beside it, and starts the new script.
TEST_F(UpdateTest, TheFolderSwapLeavesOneWholeArchiveAtEveryCrashPoint) {
  const std::string archive = "owk_obelon_agent-4.24.0.zip";
  const fs::path v = fs::path(updates) / "owk_obelon_agent-4.24.0";
  std::map<std::string, std::string> members[2];
  std::string zips[2];
  for (int which = 0; which < 2; ++which) {
    const std::string script = "#!/bin/sh\necho " + std::to_string(which) + "\n";
    members[which] = {{"update.sh", script},
                      {"update.sh.sig", UpdateKeyPair::instance().sign(script)},
                      {"app/common", std::string(3000, static_cast<char>('a' + which))},
                      {"app/only-" + std::to_string(which), std::string(1000, 'x')}};
    std::vector<ZipMember> list;
    for (const auto& [name, data] : members[which]) list.push_back({name, data});
    zips[which] = make_zip(list);
  }
  instrument->begin();
  offer(zips[0], archive);
  instrument->_check_and_update();
  ASSERT_EQ(members_below(v, archive), members[0]);

  offer(zips[1], archive);
  test::TempDir copies_dir;
  std::vector<test::CrashCopy> copies;
  {
    test::CrashPoints points(updates, copies_dir.path());
    instrument->_check_and_update();
    copies = points.finish();
  }
  ASSERT_EQ(members_below(v, archive), members[1]);
  ASSERT_GE(copies.size(), 10u) << test::describe(copies);
  for (const test::CrashCopy& copy : copies) {
    SCOPED_TRACE(copy.call + " " + copy.path);
    const auto now = members_below(copy.folder / v.filename(), archive);
    EXPECT_TRUE(!now || *now == members[0] || *now == members[1]);
    // The next run from this moment.
    fs::remove_all(updates);
    fs::copy(copy.folder, updates, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    runner->starts.clear();
    (*instrument)();
    EXPECT_EQ(members_below(v, archive), members[1]);
    std::set<std::string> entries;
    for (const auto& entry : fs::directory_iterator(updates)) entries.insert(entry.path().filename().string());
    EXPECT_EQ(entries, (std::set<std::string>{v.filename().string()}));
    ASSERT_EQ(runner->starts.size(), 1u);
    EXPECT_EQ(runner->starts[0].path, v.string() + "/update.sh");
  }
}

// What each folder held when it was last synced, by inode.
std::map<ino_t, std::set<std::string>>& synced_entries() {
  static std::map<ino_t, std::set<std::string>> entries;
  return entries;
}

int recording_sync(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  std::set<std::string> names;
  const int copy = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return -1;
  DIR* listing = ::fdopendir(copy);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  ::closedir(listing);
  synced_entries()[st.st_ino] = names;
  return ::fsync(fd);
}

std::size_t open_descriptor_count() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/dev/fd"), fs::directory_iterator()));
}

// An archive of a few hundred folders, the members of each folder far apart
// in it, unpacks under the descriptor limit a daemon gets by default; every
// folder, and the update directory the folder is renamed into, was synced
// after the last of its entries was made.
TEST_F(UpdateTest, AnArchiveOfManyFoldersUnpacksWithFewDescriptors) {
  const std::string script = "#!/bin/sh\necho updated\n";
  std::vector<ZipMember> members{{"update.sh", script}, {"update.sh.sig", UpdateKeyPair::instance().sign(script)}};
  for (int i = 0; i < 300; ++i) members.push_back({"app/d" + std::to_string(i) + "/f", "f"});
  for (int i = 0; i < 300; i += 10) members.push_back({"app/d" + std::to_string(i) + "/g", "g"});
  offer(make_zip(members));
  instrument->begin();
  struct Restore {
    rlimit saved{};
    Restore() { ::getrlimit(RLIMIT_NOFILE, &saved); }
    ~Restore() {
      ::setrlimit(RLIMIT_NOFILE, &saved);
      storagefiles::set_directory_sync_for_testing(nullptr);
    }
  } restore;
  ASSERT_LT(open_descriptor_count(), 64u);
  synced_entries().clear();
  storagefiles::set_directory_sync_for_testing(&recording_sync);
  const rlimit low{256, restore.saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  instrument->_check_and_update();
  ::setrlimit(RLIMIT_NOFILE, &restore.saved);
  EXPECT_EQ(check_lines().back(), "Check for ObelonAgentUpdateInstrument is Complete.");
  const fs::path v = fs::path(updates) / "owk_obelon_agent-4.24.0";
  std::vector<fs::path> folders{updates, v, v / "app"};
  for (int i = 0; i < 300; ++i) folders.push_back(v / "app" / ("d" + std::to_string(i)));
  for (const fs::path& folder : folders) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    const auto synced = synced_entries().find(st.st_ino);
    ASSERT_NE(synced, synced_entries().end()) << folder << " was never synced";
    for (const auto& entry : fs::directory_iterator(folder)) {
      EXPECT_EQ(synced->second.count(entry.path().filename().string()), 1u) << entry.path() << " was made after the last sync";
    }
  }
  EXPECT_EQ(test::read_file(v / "app" / "d290" / "g"), "g");
}

TEST_F(UpdateTest, AStartFailureIsLoggedWithoutTheCompleteLine) {
  runner->fail = true;
  offer(signed_script_archive());
  instrument->begin();
  instrument->_check_and_update();
  EXPECT_TRUE(check_lines().back().starts_with("Executing UpdateScript(")) << check_lines().back();
  EXPECT_NE(check_lines().back().find("resulted in an UnexpectedException([Errno 8] Exec format error"), std::string::npos);
  EXPECT_EQ(log.count("Check for ObelonAgentUpdateInstrument is Complete."), 0u);
}

// The real start: a verified script without an interpreter line cannot run.
TEST_F(UpdateTest, AScriptWithoutAnInterpreterLineIsNotStarted) {
  auto real = std::make_shared<ScriptedUpdateInstrument>(timers, std::make_shared<PosixCommandRunner>());
  real->settings = &settings;
  real->set_update_public_key_for_testing(UpdateKeyPair::instance().public_base64());
  const std::string script = "echo no interpreter line\n";
  FakeLiveReply r;
  r.headers = {{"Content-Disposition", "attachment; filename=owk_obelon_agent-1.zip"}};
  r.body = signed_script_archive(script);
  real->reply = r;
  real->begin();
  real->_check_and_update();
  EXPECT_EQ(log.count_containing("resulted in an UnexpectedException([Errno 8] Exec format error"), 1u);
  EXPECT_EQ(log.count("Check for ObelonAgentUpdateInstrument is Complete."), 0u);
}

// A real update script that waits, in the folder it was started from, until
// the test lets it go, and then tells whether its folder (its working
// directory) is still the one it started in. Meanwhile another offer comes:
// the same archive name again, whose unpack would put a fresh folder in
// place of the script's, or a later name, whose next run's pruning would
// remove the script's folder. Either leaves the folder alone, with one line,
// until the script has ended.
// Whether the process `pid` has ended (gone, or a zombie nobody reaped).
bool process_ended(const std::string& pid) {
  std::error_code ec;
  (void)fs::read_symlink("/proc/" + pid + "/cwd", ec);
  return static_cast<bool>(ec);
}

std::string first_line(const fs::path& file) {
  const std::string text = test::read_file(file);
  return text.substr(0, text.find('\n'));
}

// A signed script started from its versioned folder, real processes: while
// anything of the script's session runs, however it left the folder (it
// stays, it leaves for "/" first as install scripts do, or it leaves a
// process behind and ends), an offer of the same name or of a later one is
// declined, no second script starts, and the pruning keeps the folder. Once
// all of it has ended, the next run replaces or prunes the folder.
TEST_F(UpdateTest, TheFolderOfAScriptStillRunningIsLeftAloneUntilItEnds) {
  const fs::path gate = dir.path() / "gate";
  fs::create_directories(gate);
  struct LetGo {
    fs::path go;
    ~LetGo() { test::write_file(go, ""); }
  } let_go{gate / "go"};
  // The worker waits for the gate, then tells whether the folder it was
  // started from still holds its script and marker.
  test::write_file(gate / "worker.sh",
                   "folder=$1; marker=$2; gate=$(dirname \"$0\")\n"
                   "echo $$ > \"$gate/tmp-$marker\" && mv \"$gate/tmp-$marker\" \"$gate/pid-$marker\"\n"
                   "i=0\n"
                   "while [ ! -e \"$gate/go\" ] && [ $i -lt 6000 ]; do sleep 0.05; i=$((i + 1)); done\n"
                   "if [ -e \"$folder/update.sh\" ] && [ \"$(cat \"$folder/marker\" 2>/dev/null)\" = \"$marker\" ]; "
                   "then echo kept; else echo lost; fi > \"$gate/tmp-$marker\"\n"
                   "mv \"$gate/tmp-$marker\" \"$gate/result-$marker\"\n");
  struct Kind {
    const char* label;
    std::string run_worker;
  };
  const Kind kinds[] = {
      {"stays in its folder", "sh \"$gate/worker.sh\" \"$folder\" \"$marker\"\n"},
      {"leaves for / first", "cd / && sh \"$gate/worker.sh\" \"$folder\" \"$marker\"\n"},
      {"leaves a process behind and ends",
       "cd / && sh \"$gate/worker.sh\" \"$folder\" \"$marker\" </dev/null >/dev/null 2>&1 &\n"},
  };
  const std::string first = "owk_obelon_agent-4.24.0";
  const fs::path folder = fs::path(updates) / first;
  const std::string later = "owk_obelon_agent-4.25.0";
  const std::string still_running =
      "Check for ObelonAgentUpdateInstrument resulted in Failure with Step(Request UpdateArchive) and "
      "Status(UpdateScript:\"" + (folder / "update.sh").string() + "\" Still Running).";
  const std::string kept_line = "Cleanup for ObelonAgentUpdateInstrument Progressing with KeptTarget(" +
                                folder.string() + ") and Status(UpdateFolder in Use by a Running Process).";
  struct Case {
    const char* label;
    std::string name;         // of the second offer
    bool later_folder;        // a later folder lies beside, so the pruning walks the first
    std::vector<std::string> lines;
    bool swapped;             // the first folder is replaced once all has ended (else pruned)
  };
  const Case cases[] = {
      {"the same name offered again", first + ".zip", false, {still_running}, true},
      {"a later name offered, with a later folder beside", later + ".zip", true, {kept_line, still_running}, false},
  };
  for (const Kind& kind : kinds) {
    const std::string script = "#!/bin/sh\n"
                               "gate='" + gate.string() + "'\n"
                               "folder=$(pwd)\n"
                               "marker=$(cat marker)\n"
                               "echo $$ > \"$gate/tmp-s-$marker\" && mv \"$gate/tmp-s-$marker\" \"$gate/script-$marker\"\n" +
                               kind.run_worker;
    const std::string sig = UpdateKeyPair::instance().sign(script);
    const auto archive = [&](const std::string& marker) {
      return make_zip({{"update.sh", script}, {"update.sh.sig", sig}, {"marker", marker}});
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind.label) + ", " + c.label);
      fs::remove_all(updates);
      for (const char* name : {"go", "pid-first", "result-first", "script-first", "pid-second", "result-second",
                               "script-second"}) {
        fs::remove(gate / name);
      }
      if (c.later_folder) {
        fs::create_directories(fs::path(updates) / later);
        test::write_file(fs::path(updates) / later / "readme", "x");
      }
      auto updater = std::make_shared<ScriptedUpdateInstrument>(timers, std::make_shared<PosixCommandRunner>());
      updater->settings = &settings;
      updater->set_update_public_key_for_testing(UpdateKeyPair::instance().public_base64());
      updater->begin();
      FakeLiveReply reply;
      reply.headers = {{"Content-Disposition", "attachment; filename=" + first + ".zip"}};
      reply.body = archive("first");
      updater->reply = reply;
      (*updater)();
      ASSERT_TRUE(test::wait_until([&] { return fs::exists(gate / "pid-first") && fs::exists(gate / "script-first"); }));
      if (std::string(kind.label) == "leaves a process behind and ends") {
        ASSERT_TRUE(test::wait_until([&] { return process_ended(first_line(gate / "script-first")); }));
      }

      reply.headers = {{"Content-Disposition", "attachment; filename=" + c.name}};
      reply.body = archive("second");
      updater->reply = reply;
      log.clear();
      (*updater)();
      for (const std::string& line : c.lines) EXPECT_EQ(log.count(line), 1u) << line;
      EXPECT_EQ(test::read_file(folder / "marker"), "first");
      EXPECT_FALSE(fs::exists(gate / "script-second"));
      for (const auto& entry : fs::directory_iterator(updates)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
      }

      test::write_file(gate / "go", "");
      ASSERT_TRUE(test::wait_until([&] { return fs::exists(gate / "result-first"); }));
      EXPECT_EQ(test::read_file(gate / "result-first"), "kept\n");
      // Once the script and its worker have ended, the next run replaces or
      // prunes the folder.
      ASSERT_TRUE(test::wait_until([&] {
        return process_ended(first_line(gate / "pid-first")) && process_ended(first_line(gate / "script-first"));
      }));
      fs::remove(gate / "go");
      if (!c.swapped) updater->reply.reset();
      log.clear();
      (*updater)();
      if (c.swapped) {
        EXPECT_EQ(test::read_file(folder / "marker"), "second");
        ASSERT_TRUE(test::wait_until([&] { return fs::exists(gate / "pid-second"); }));
        test::write_file(gate / "go", "");
        ASSERT_TRUE(test::wait_until([&] { return fs::exists(gate / "result-second"); }));
        EXPECT_EQ(test::read_file(gate / "result-second"), "kept\n");
      } else {
        EXPECT_FALSE(fs::exists(folder));
      }
      EXPECT_EQ(log.count_containing("in Use by a Running Process"), 0u);
      EXPECT_EQ(log.count_containing("Still Running"), 0u);
      updater->cease(3000);
    }
  }
}

// The path of a library this program has loaded, as the loader names it.
std::string loaded_library(std::string_view stem) {
  std::string found;
  const std::string maps = test::read_file("/proc/self/maps");
  for (const std::string& path : parse_proc_maps_paths(maps)) {
    const std::string name = fs::path(path).filename().string();
    if (name.starts_with(stem) && name.find(".so") != std::string::npos) return path;
  }
  return found;
}

// Processes the agent did not start (as after a restart of the agent), each
// in a session of its own: a folder that one works in, runs an executable
// of, holds a file of open, maps a library of or names on its command line
// (a helper started from it that left for "/") is kept by the pruning until
// it has ended; a process that uses nothing of it keeps nothing.
TEST_F(UpdateTest, AFolderAnyProcessUsesIsKept) {
  const fs::path older = fs::path(updates) / "owk_obelon_agent-4.23.0";
  const std::string libm = loaded_library("libm");
  ASSERT_FALSE(libm.empty()) << "no libm among this program's mappings";
  struct Case {
    const char* label;
    std::function<pid_t(PosixCommandRunner&)> start;
    bool kept;
    const char* runs = "/bin/sleep";  // the program it runs once ready
    bool at_root = false;              // ready once its working directory is "/"
    bool maps = false;                 // ready once it maps a file of the folder
  };
  const auto at_root = [] {
    DetachedOptions options;
    options.working_directory = "/";
    return options;
  };
  const Case cases[] = {
      {"works in it",
       [&](PosixCommandRunner& r) {
         DetachedOptions options;
         options.working_directory = (older / "sub").string();
         return r.start_detached("/bin/sleep", {"30"}, options);
       },
       true},
      {"runs an executable of it",
       [&](PosixCommandRunner& r) { return r.start_detached((older / "bin" / "sleep").string(), {"30"}, at_root()); },
       true},
      {"holds a file of it open",
       [&](PosixCommandRunner& r) {
         return r.start_detached("/bin/sh", {"-c", "exec 3<\"$0\"; exec /bin/sleep 30", (older / "data").string()},
                                 at_root());
       },
       true},
      {"maps a library of it (LD_PRELOAD), nothing open",
       [&](PosixCommandRunner& r) {
         return r.start_detached("/usr/bin/env", {"LD_PRELOAD=" + (older / "lib" / "libm.so.6").string(), "/bin/sleep", "30"},
                                 at_root());
       },
       true, "/bin/sleep", false, true},
      {"was started from it and left for /, naming it on its command line",
       [&](PosixCommandRunner& r) {
         DetachedOptions options;
         options.working_directory = older.string();
         return r.start_detached("/bin/sh", {"-c", "cd /; sleep 30; cat \"$0\"/data", older.string()}, options);
       },
       true, "/bin/sh", true},
      {"names a file inside it through a longer path",
       [&](PosixCommandRunner& r) {
         return r.start_detached("/bin/sh", {"-c", "sleep 30; :", (older / "sub" / ".." / "data").string()},
                                 at_root());
       },
       true, "/bin/sh"},
      {"names a path beside it that shares its beginning",
       [&](PosixCommandRunner& r) {
         return r.start_detached("/bin/sh", {"-c", "sleep 30; :", older.string() + "-x/data", "owk_obelon_agent-4.23.0"},
                                 at_root());
       },
       false, "/bin/sh"},
      {"uses nothing of it", [&](PosixCommandRunner& r) { return r.start_detached("/bin/sleep", {"30"}, at_root()); },
       false},
  };
  const std::string kept_line = "Cleanup for ObelonAgentUpdateInstrument Progressing with KeptTarget(" +
                                older.string() + ") and Status(UpdateFolder in Use by a Running Process).";
  PosixCommandRunner starter;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(updates);
    fs::create_directories(older / "sub");
    fs::create_directories(older / "bin");
    fs::create_directories(older / "lib");
    fs::copy_file("/bin/sleep", older / "bin" / "sleep");
    fs::copy_file(libm, older / "lib" / "libm.so.6");
    test::write_file(older / "data", "x");
    fs::create_directories(fs::path(updates) / "owk_obelon_agent-4.24.0");
    const pid_t pid = c.start(starter);
    struct Stop {
      pid_t pid;
      ~Stop() {
        if (pid > 0) ::kill(pid, SIGKILL);
      }
    } stop{pid};
    // Ready once it runs its program (the shell has opened the file by
    // then) and, where asked, has left for "/" or mapped the library.
    const std::string proc = "/proc/" + std::to_string(pid);
    const fs::path program = fs::canonical(c.runs).filename();
    ASSERT_TRUE(test::wait_until([&] {
      std::error_code ec;
      const fs::path exe = fs::read_symlink(proc + "/exe", ec);
      if (ec || exe.filename() != program) return false;
      if (c.at_root && fs::read_symlink(proc + "/cwd", ec) != "/") return false;
      return !c.maps || test::read_file(proc + "/maps").find(older.string()) != std::string::npos;
    })) << "the process to run " << c.runs;
    instrument->begin();
    log.clear();
    instrument->_cleanup();
    EXPECT_EQ(fs::exists(older), c.kept);
    EXPECT_EQ(log.count(kept_line), c.kept ? 1u : 0u);
    EXPECT_TRUE(fs::exists(fs::path(updates) / "owk_obelon_agent-4.24.0"));
    ::kill(pid, SIGKILL);
    stop.pid = 0;
    ASSERT_TRUE(test::wait_until([&] { return process_ended(std::to_string(pid)); }));
    instrument->_cleanup();
    EXPECT_FALSE(fs::exists(older));
  }
}

// Drops this process's right to read other users' processes (as an agent
// without CAP_SYS_PTRACE, in a container that withholds it). False when the
// kernel refuses.
bool drop_process_reading_right() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_SYS_PTRACE / 32].effective &= ~(1u << (CAP_SYS_PTRACE % 32));
  data[CAP_SYS_PTRACE / 32].permitted &= ~(1u << (CAP_SYS_PTRACE % 32));
  return ::syscall(SYS_capset, &header, data) == 0;
}

// A process of another user whose links the agent may not read (it works in
// the older folder and holds a file of it open): what it uses cannot be
// told, so the folder stays, with a line naming the process, until it has
// ended; an offer of that folder's name is declined meanwhile.
TEST_F(UpdateTest, AFolderStaysWhileAProcessCannotBeRead) {
  QOR_IN_PID_NAMESPACE();
  if (!drop_process_reading_right()) GTEST_SKIP() << "the kernel refuses to drop CAP_SYS_PTRACE";
  const fs::path older = fs::path(updates) / "owk_obelon_agent-4.23.0";
  fs::create_directories(older / "sub");
  test::write_file(older / "data", "x");
  fs::create_directories(fs::path(updates) / "owk_obelon_agent-4.24.0");
  PosixCommandRunner starter;
  DetachedOptions options;
  options.working_directory = (older / "sub").string();
  test::NsProcess other(starter.start_detached(
      "/bin/sh",
      {"-c", "exec 3<\"$0\"; exec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /bin/sleep 60",
       (older / "data").string()},
      options));
  const std::string proc = "/proc/" + std::to_string(other.pid());
  ASSERT_TRUE(test::wait_until([&] {
    std::error_code ec;
    const std::string stat = test::read_file(proc + "/stat");
    (void)fs::read_symlink(proc + "/cwd", ec);
    return stat.find("(sleep)") != std::string::npos && ec == std::errc::permission_denied;
  })) << "the other user's process to run sleep, its links refused";
  instrument->begin();
  log.clear();
  instrument->_cleanup();
  EXPECT_TRUE(fs::exists(older));
  EXPECT_EQ(log.count("Cleanup for ObelonAgentUpdateInstrument Progressing with KeptTarget(" + older.string() +
                      ") and Status(Process:" + std::to_string(other.pid()) + " could not be Read)."),
            1u);
  offer(signed_script_archive(), "owk_obelon_agent-4.23.0.zip");
  log.clear();
  (*instrument)();
  EXPECT_TRUE(runner->starts.empty());
  EXPECT_EQ(log.count("Check for ObelonAgentUpdateInstrument resulted in Failure with Step(Request UpdateArchive) "
                      "and Status(Process:" + std::to_string(other.pid()) + " could not be Read)."),
            1u);
  other.end();
  instrument->reply.reset();
  instrument->_cleanup();
  EXPECT_FALSE(fs::exists(older));
}

// A script that has ended leaves its session's number free: a later
// process that takes its pid, whether it leads a session of its own or not,
// does not hold back the next offer, which runs; the older folder is pruned.
TEST_F(UpdateTest, ALaterHolderOfTheScriptsPidDoesNotHoldBackTheNextUpdate) {
  QOR_IN_PID_NAMESPACE();
  struct Case {
    const char* label;
    std::vector<std::string> holder;  // what takes the script's pid; none
  };
  const Case cases[] = {
      {"nothing takes the pid", {}},
      {"a later session leader takes the pid", {"/usr/bin/setsid", "/bin/sleep", "1000"}},
      {"a later process of another session takes the pid", {"/bin/sleep", "1000"}},
  };
  const std::string script = "#!/bin/sh\necho $$ > pid.tmp && mv pid.tmp pid\n";
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(updates);
    auto updater = std::make_shared<ScriptedUpdateInstrument>(timers, std::make_shared<PosixCommandRunner>());
    updater->settings = &settings;
    updater->set_update_public_key_for_testing(UpdateKeyPair::instance().public_base64());
    updater->begin();
    const std::string first = "owk_obelon_agent-4." + std::to_string(30 + 2 * round);
    const std::string second = "owk_obelon_agent-4." + std::to_string(31 + 2 * round);
    ++round;
    FakeLiveReply reply;
    reply.headers = {{"Content-Disposition", "attachment; filename=" + first + ".zip"}};
    reply.body = signed_script_archive(script);
    updater->reply = reply;
    (*updater)();
    const fs::path pid_file = fs::path(updates) / first / "pid";
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(pid_file); })) << "the first script's pid";
    // The script started by now: a holder started two clock ticks later
    // (start times count in ticks, and a tick read on another core may lag
    // by one) has another start time, however fast this machine is.
    const std::optional<double> script_started_by = default_process_table()->start_time_now();
    ASSERT_TRUE(script_started_by.has_value());
    const pid_t pid = std::stoi(first_line(pid_file));
    // The script ended (or ends now); it and what it started were left to
    // this process, which reaps them: then its session has no member left.
    test::NsProcess(pid).end();
    ASSERT_TRUE(test::wait_until([&] {
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      const auto all = default_process_table()->read_all(ProcessAttribute::Session);
      return std::none_of(all.begin(), all.end(), [&](const ProcessInfo& info) { return info.session == pid; });
    })) << "the first script's session to end";
    test::NsProcess holder;
    if (!c.holder.empty()) {
      ASSERT_TRUE(test::wait_until([&] {
        return *default_process_table()->start_time_now() >= *script_started_by + 2.0 / ::sysconf(_SC_CLK_TCK);
      })) << "the clock to pass the script's start";
      holder = test::spawn_at(pid, c.holder);
      if (c.holder.front() == "/usr/bin/setsid") {
        ASSERT_TRUE(test::wait_until([&] { return ::getsid(pid) == pid; })) << "the holder to lead a session";
      }
    }
    reply.headers = {{"Content-Disposition", "attachment; filename=" + second + ".zip"}};
    updater->reply = reply;
    log.clear();
    (*updater)();
    EXPECT_EQ(log.count_containing("Still Running"), 0u);
    EXPECT_EQ(log.count("Check for ObelonAgentUpdateInstrument is Complete."), 1u);
    EXPECT_TRUE(test::wait_until([&] { return fs::exists(fs::path(updates) / second / "pid"); }))
        << "the second script to run";
    const pid_t second_pid = std::stoi(first_line(fs::path(updates) / second / "pid"));
    test::NsProcess(second_pid).end();
    updater->_cleanup();
    EXPECT_FALSE(fs::exists(fs::path(updates) / first));
    updater->cease(3000);
  }
}

// A process table that cannot be listed tells nothing about what runs: the
// pruning keeps every folder and every offer is declined, each with its
// line, until the table can be listed again.
TEST_F(UpdateTest, WhileTheProcessesCannotBeListedFoldersStayAndOffersAreDeclined) {
  auto table = std::make_shared<test::FakeProcessTable>();
  set_default_process_table_for_testing(table);
  struct Restore {
    ~Restore() { set_default_process_table_for_testing(nullptr); }
  } restore;
  const fs::path older = fs::path(updates) / "owk_obelon_agent-4.23.0";
  const fs::path newer = fs::path(updates) / "owk_obelon_agent-4.24.0";
  fs::create_directories(older);
  fs::create_directories(newer);
  test::write_file(newer / "marker", "earlier");
  instrument->begin();
  offer(signed_script_archive(), "owk_obelon_agent-4.24.0.zip");
  for (const test::FakeFailure failure : {test::FakeFailure::AccessDenied, test::FakeFailure::ProcessTableError}) {
    table->fail_pids(failure);
    log.clear();
    (*instrument)();
    EXPECT_TRUE(fs::exists(older));
    EXPECT_EQ(test::read_file(newer / "marker"), "earlier");
    EXPECT_TRUE(runner->starts.empty());
    EXPECT_EQ(log.count("Cleanup for ObelonAgentUpdateInstrument Progressing with KeptTarget(" + older.string() +
                        ") and Status(ProcessTable could not be Listed)."),
              1u);
    EXPECT_EQ(log.count("Check for ObelonAgentUpdateInstrument resulted in Failure with Step(Request UpdateArchive) "
                        "and Status(ProcessTable could not be Listed)."),
              1u);
  }
  table->fail_pids(std::nullopt);
  (*instrument)();
  EXPECT_FALSE(fs::exists(older));
  EXPECT_FALSE(fs::exists(newer / "marker"));
  EXPECT_EQ(runner->starts.size(), 1u);
}

}  // namespace
}  // namespace qor

namespace qor {
namespace {

// Swaps the script for another file right before the real start.
class SwappingRunner final : public CommandRunner {
 public:
  CommandResult run(const std::string& p, const std::vector<std::string>& a, const CommandOptions& o) override {
    return real.run(p, a, o);
  }
  pid_t start_detached(const std::string& path, const std::vector<std::string>& args,
                       const DetachedOptions& options) override {
    if (swap) {
      const std::string other = path + ".new";
      test::write_file(other, "#!/bin/sh\necho swapped > swapped.txt\n");
      ::chmod(other.c_str(), 0755);
      std::filesystem::rename(other, path);
    }
    return real.start_detached(path, args, options);
  }
  PosixCommandRunner real;
  bool swap = false;
};

class UpdateLaunchTest : public UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    launcher = std::make_shared<SwappingRunner>();
    real = std::make_shared<ScriptedUpdateInstrument>(timers, launcher);
    real->settings = &settings;  // the built-in key: no test key
  }
  std::shared_ptr<SwappingRunner> launcher;
  std::shared_ptr<ScriptedUpdateInstrument> real;
};

TEST_F(UpdateLaunchTest, ASignedScriptRunsInItsOwnSessionInItsDirectory) {
  const std::string script =
      "#!/bin/sh\nps -o sid= -p $$ > session.txt\npwd > cwd.txt\necho $PPID > parent.txt\necho done > done.txt\n";
  const auto signature = development_update_signature(script);
  if (!signature) GTEST_SKIP() << "no development update private key in the trust folder";
  FakeLiveReply r;
  r.headers = {{"Content-Disposition", "attachment; filename=\"owk_obelon_agent-9.9.9.zip\""}};
  r.body = make_zip({{"update.sh", script}, {"update.sh.sig", *signature}, {"payload/readme.txt", "x"}});
  real->reply = r;
  real->begin();
  real->_check_and_update();
  ASSERT_EQ(log.count("Check for ObelonAgentUpdateInstrument is Complete."), 1u);
  const fs::path v = fs::path(updates) / "owk_obelon_agent-9.9.9";
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(v / "done.txt"); }));
  const std::string session = test::read_file(v / "session.txt");
  EXPECT_NE(std::stol(session), static_cast<long>(::getsid(0)));
  EXPECT_EQ(test::read_file(v / "cwd.txt"), v.string() + "\n");
  // Re-parented away from us: never a zombie of this process.
  EXPECT_NE(std::stol(test::read_file(v / "parent.txt")), static_cast<long>(::getpid()));
  EXPECT_TRUE(fs::exists(v / "payload" / "readme.txt"));
}

TEST_F(UpdateLaunchTest, AScriptSwappedAfterItsCheckIsNotStarted) {
  const std::string script = "#!/bin/sh\necho verified > verified.txt\n";
  const auto signature = development_update_signature(script);
  if (!signature) GTEST_SKIP() << "no development update private key in the trust folder";
  launcher->swap = true;
  FakeLiveReply r;
  r.headers = {{"Content-Disposition", "attachment; filename=owk_obelon_agent-9.9.8.zip"}};
  r.body = make_zip({{"update.sh", script}, {"update.sh.sig", *signature}});
  real->reply = r;
  real->begin();
  real->_check_and_update();
  EXPECT_EQ(log.count_containing("resulted in an UnexpectedException(the program changed after it was checked"), 1u);
  EXPECT_EQ(log.count("Check for ObelonAgentUpdateInstrument is Complete."), 0u);
  const fs::path v = fs::path(updates) / "owk_obelon_agent-9.9.8";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(v / "swapped.txt"));
  EXPECT_FALSE(fs::exists(v / "verified.txt"));
}

}  // namespace
}  // namespace qor

namespace qor {
namespace {

// Real timer threads: a restart from another thread while a run is under
// way leaves exactly one timer, of the setting's interval.
TEST(UpdateRealTimer, ARestartDuringARunLeavesOneTimer) {
  test::TempDir dir;
  ObelonAgentSettings settings;
  settings.set(ObelonAgentUpdateInstrument::kPathKey, Json((dir.path() / "Updates").string()));
  settings.set(ObelonAgentUpdateInstrument::kLogPathKey, Json((dir.path() / "owk-obelon-agent.log").string()));
  settings.set(ObelonAgentUpdateInstrument::kIntervalKey, Json(3600));
  auto instrument = std::make_shared<ScriptedUpdateInstrument>(nullptr, std::make_shared<RecordingRunner>());
  instrument->settings = &settings;
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  bool finished = false;
  instrument->during_request = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  };
  instrument->begin();
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered; }));
  }
  const TimerPtr running = instrument->current_timer();
  instrument->cease(3000);
  instrument->begin();
  const TimerPtr restarted = instrument->current_timer();
  EXPECT_NE(restarted, running);
  EXPECT_DOUBLE_EQ(restarted->interval(), 3600.0);
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
  }
  cv.notify_all();
  ASSERT_TRUE(test::wait_until([&] {
    const TimerPtr now = instrument->current_timer();
    finished = now != restarted && now != running;
    return finished;
  }));
  // The run's own re-arm replaced the restart's timer: still one, 3600 s.
  EXPECT_DOUBLE_EQ(instrument->current_timer()->interval(), 3600.0);
  instrument->during_request = nullptr;
  instrument->cease(3000);
}

}  // namespace
}  // namespace qor

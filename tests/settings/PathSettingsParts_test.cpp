// Every path value the rule accepts works in the part of the agent that uses
// it: for each path key a part reads, values in a new folder, in a nested
// new folder, one that goes back to the default, and one an override file
// sets that then expires, each driven through the real part (the token
// write and the 401 that deletes it, the state save of a contain, the log's
// rotation, an export, a prefilter file, the backlog, an update folder); a
// value with a trailing separator must be refused or work too. A path
// inside a name that another part moves or removes as a tree (the state's
// aside name, the log's numbered copy), or that puts such a name around
// another part's path, and a path at or inside the installed program's
// folder are refused; each is driven through the part that would move or
// replace it, and what it holds must stay.
// No row may touch a file of another key: every key's default file is laid
// first, and all that changes in the site folders must be the row's own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/qor_LoggingManager.hpp"
#include "common/qor_logging.hpp"
#include "cues/qor_CuePrefilteringProviderInstrument.hpp"
#include "cues/qor_CueSchema.hpp"
#include "instruments/qor_ObelonAgentUpdateInstrument.hpp"
#include "platform/macos/qor_mac_containment.hpp"
#include "platform/qor_CommandRunner.hpp"
#include "platform/qor_HostResolver.hpp"
#include "server/qor_ObelonClientTokenManager.hpp"
#include "settings/qor_ObelonAgentLocalSettingsOverrideAuditing.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"
#include "settings/settings_test_support.hpp"
#include "storage/qor_Exporter.hpp"
#include "storage/qor_FifoDiskQueue.hpp"
#include "support/qor_fake_core.hpp"
#include "support/qor_fake_platform.hpp"
#include "support/qor_host_facts.hpp"
#include "support/qor_test_support.hpp"
#include "support/qor_update_archives.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- the parts --------------------------------------------------------------

// A command runner that records the update script's detached start.
class PartsRecordingRunner final : public CommandRunner {
 public:
  CommandResult run(const std::string&, const std::vector<std::string>&, const CommandOptions&) override {
    throw NotImplementedError("run");
  }
  pid_t start_detached(const std::string& path, const std::vector<std::string>&, const DetachedOptions&) override {
    started.push_back(path);
    return 4242;
  }
  std::vector<std::string> started;
};

// The update instrument with its archive request answered by the test.
class PartsUpdateInstrument final : public ObelonAgentUpdateInstrument {
 public:
  using ObelonAgentUpdateInstrument::ObelonAgentUpdateInstrument;
  std::optional<test::FakeLiveReply> reply;

 protected:
  std::optional<std::string> _request_update_archive(const ServerResponseHandler& handler) override {
    if (!reply) return std::nullopt;
    ObelonServerRequest request("server.test", "/update", true, false, "GET", HeaderList{}, std::nullopt);
    return handler(request, *reply).response_body;
  }
};

// One laid host root, the settings on a clock the test moves, and what the
// parts need of the host (the stand-in pfctl, a resolver).
struct PartsFixture {
  test::ScopedPlatform platform{"Darwin"};
  test::TempDir root;
  test::ScopedEnv host_root{"QOR_HOST_ROOT", root.path().string()};
  test::FakeUtcClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1906545600))};
  ObelonAgentSettings settings{clock.as_function()};
  LoggingModule logger{"qor_path_parts_test"};
  std::shared_ptr<test::FakeHostResolver> resolver = std::make_shared<test::FakeHostResolver>();

  PartsFixture() {
    test::lay_fake_host_root(root.path());
    test::write_file(root.path() / "etc/hosts", "127.0.0.1\tlocalhost\n::1\tlocalhost\n");
    fs::create_directories(host_path(get_site_data_path()));
    fs::create_directories(host_path(get_site_logs_path()));
    set_default_command_runner_for_testing(std::make_shared<PosixCommandRunner>());
    resolver->set_entry("mgmt.example.net", HostEntry{"mgmt.example.net", {}, {"192.0.2.10"}});
    set_default_host_resolver_for_testing(resolver);
    settings.set("qor.Containment.Enabled", Json(true));
    settings.set("qor.Exporting.Enabled", Json(true));
    settings.set("qor.Application.Log.MaxBytes", Json(200));
    settings.set("qor.Application.Log.MaxCount", Json(3));
  }
  ~PartsFixture() {
    set_default_command_runner_for_testing(nullptr);
    set_default_host_resolver_for_testing(nullptr);
  }
  std::string path_of(std::string_view key) { return settings.get(key).get<std::string>(); }
};

// A part of the agent that reads one path key, driven with the settings as
// they are; it checks its own work.
struct Part {
  std::string key;
  std::string name;  // the last name of the key's default
  bool in_logs;
  bool file;  // the key names a file, which the part's write needs a folder for
  std::function<void(PartsFixture&)> drive;
};

void drive_token(PartsFixture& f) {
  const std::string path = host_path(f.path_of("qor.Application.Authorization.Token.Path"));
  const auto refused = [](const std::string&, const std::string&, bool, bool, const std::string&) {
    return ObelonServerResponse("127.0.0.1:9", "/api/authorize", true, false, "POST", {}, std::string("{}"), 401,
                                "Unauthorized", {}, std::string());
  };
  ObelonClientTokenManager::Seams seams;
  seams.host_facts = test::fixed_host_facts();
  ObelonClientTokenManager manager(path, std::nullopt, refused, "127.0.0.1:9", "/api/authorize", true, false, seams);
  EXPECT_TRUE(manager._save_into_file("client-token-1"));
  EXPECT_EQ(manager._load_from_file(), "client-token-1");
  manager.nuke();  // a cue post answered 401
  EXPECT_FALSE(fs::exists(path));
}

void drive_state(PartsFixture& f) {
  const std::string path = f.path_of("qor.MacOS.Containment.StatePath");
  const ServerEnrolment enrolment("mgmt.example.net", "server-token");
  EXPECT_TRUE(containment_enable(enrolment, f.settings));
  EXPECT_TRUE(containment_state_loads(f.settings));
  EXPECT_TRUE(fs::is_regular_file(host_path(path)));
  f.settings.set("qor.Containment.Enabled", Json(false));
  EXPECT_TRUE(containment_release(enrolment, f.settings));
  f.settings.set("qor.Containment.Enabled", Json(true));
  EXPECT_FALSE(fs::exists(host_path(path)));
}

void drive_log(PartsFixture& f) {
  const std::string path = host_path(f.path_of("qor.Application.Log.Path"));
  const int level = root_logger().level();
  {
    LoggingManager manager(f.settings);
    manager.listen();
    for (int i = 0; i < 8; ++i) f.logger.critical("A line long enough to fill the small log soon: %d", i);
    manager.neglect();
  }
  root_logger().set_level(level);
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_TRUE(fs::is_regular_file(path + ".1"));  // rotated
}

void drive_exporter(PartsFixture& f) {
  const std::string folder = host_path(f.path_of("qor.Exporting.Path"));
  Exporter exporter(f.settings);
  exporter.export_settings_change("qor.Test.Key", "OLD", "1", "NEW", "2");
  EXPECT_TRUE(fs::is_regular_file(fs::path(folder) / "settings_change.log"));
  EXPECT_FALSE(fs::exists(fs::path(folder) / "export_exceptions.log"));
}

void drive_prefilter(PartsFixture& f) {
  const Json destinations = f.settings.get("qor.Application.CuePrefiltering.Destinations");
  ASSERT_TRUE(destinations.is_array() && destinations.size() == 1u);
  const std::string path = destinations[0].get<std::string>().substr(7);
  PrefilteredCueFileWriter writer(path);
  for (int i = 0; i < 2; ++i) writer(CueSchema("qor.Test.Prefiltered", 1, Json{{"n", i}}));
  EXPECT_EQ(test::read_file(host_path(path)).find("qor.Test.Prefiltered") != std::string::npos, true);
}

void drive_backlog(PartsFixture& f) {
  const std::string folder = host_path(f.path_of("qor.Application.Cues.Queue.Path"));
  {
    FifoDiskQueue queue(folder, 130);
    for (int i = 0; i < 3; ++i) queue.push("cue record " + std::to_string(i));
    queue.close();
  }
  FifoDiskQueue reopened(folder, 130);
  EXPECT_FALSE(reopened.repaired());
  ASSERT_EQ(reopened.size(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(reopened.pop(), "cue record " + std::to_string(i));
  reopened.close();
}

void drive_update(PartsFixture& f) {
  const std::string folder = f.path_of("qor.Application.Update.Path");
  auto timers = std::make_shared<test::FakeTimerFactory>();
  auto runner = std::make_shared<PartsRecordingRunner>();
  auto instrument = std::make_shared<PartsUpdateInstrument>(timers, runner);
  instrument->settings = &f.settings;
  instrument->set_update_public_key_for_testing(test::UpdateKeyPair::instance().public_base64());
  const std::string script = "#!/bin/sh\necho updated\n";
  test::FakeLiveReply reply;
  reply.headers = {{"Content-Disposition", "attachment; filename=owk_obelon_agent-4.24.0.zip"}};
  reply.body = test::make_zip({{"update.sh", script}, {"update.sh.sig", test::UpdateKeyPair::instance().sign(script)}});
  instrument->reply = reply;
  instrument->begin();
  ASSERT_TRUE(timers->fire_armed());
  instrument->cease(0.1);
  const std::string unpacked = site_path_join(folder, {"owk_obelon_agent-4.24.0", "update.sh"});
  EXPECT_TRUE(fs::is_regular_file(host_path(unpacked)));
  EXPECT_EQ(runner->started, std::vector<std::string>{host_path(unpacked)});
}

const std::vector<Part>& parts() {
  static const std::vector<Part> list{
      {"qor.Application.Authorization.Token.Path", "tbf", false, true, drive_token},
      {"qor.MacOS.Containment.StatePath", "containment_state", false, true, drive_state},
      {"qor.Application.Log.Path", "owk-obelon-agent.log", true, true, drive_log},
      {"qor.Exporting.Path", "Exports", false, false, drive_exporter},
      {"qor.Application.CuePrefiltering.Destinations", "prefiltered.jsonl", false, true, drive_prefilter},
      {"qor.Application.Cues.Queue.Path", "Cues", false, false, drive_backlog},
      {"qor.Application.Update.Path", "Updates", false, false, drive_update},
  };
  return list;
}

// ---- the rows -------------------------------------------------------------------

enum class PathRow { kNewFolder, kNestedFolder, kBackToDefault, kExpiredOverride, kTrailingSeparator };

std::string path_row_label(PathRow row) {
  switch (row) {
    case PathRow::kNewFolder: return "a new folder";
    case PathRow::kNestedFolder: return "a nested new folder";
    case PathRow::kBackToDefault: return "back to the default";
    case PathRow::kExpiredOverride: return "an override that expires";
    case PathRow::kTrailingSeparator: return "a trailing separator, if taken";
  }
  return "";
}

// The value of a part's key as a server or an override file gives it.
Json key_value(const Part& part, const std::string& path) {
  if (part.key == "qor.Application.CuePrefiltering.Destinations") return Json::array({"file://" + path});
  return path;
}

// The files in the site folders: a folder as "/", a file by its bytes.
std::map<std::string, std::string> site_files() {
  std::map<std::string, std::string> files;
  for (const std::string& site : {get_site_data_path(), get_site_logs_path()}) {
    const fs::path top = host_path(site);
    if (!fs::exists(top)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
      const std::string logical = site + "/" + fs::relative(entry.path(), top).string();
      files[logical] = entry.is_directory() ? std::string("/") : test::read_file(entry.path());
    }
  }
  return files;
}

// Whether a changed entry is the row's own: one of its paths, inside one, a
// folder made on the way to one, or a name beside one that begins with its
// name (numbered copies, the aside name, temporary files).
bool owned_by(const std::string& entry, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    const PathRelation relation = lexical_path_relation(entry, path);
    if (relation != PathRelation::kUnrelated) return true;
    const fs::path e(entry), p(path);
    if (e.parent_path() == p.parent_path() && e.filename().string().starts_with(p.filename().string())) return true;
  }
  return false;
}

// Lays a file at each other part's default (inside it, for a folder), so a
// row that touched one would show.
void lay_other_parts_files(PartsFixture& f, const Part& own) {
  for (const Part& other : parts()) {
    if (other.key == own.key) continue;
    const std::string logical = other.key == "qor.Application.CuePrefiltering.Destinations"
                                    ? get_site_data_path(other.name)
                                    : f.settings.get(other.key, nullptr, false).get<std::string>();
    const fs::path host = host_path(logical);
    const fs::path file = other.file ? host : host / "laid-by-the-test";
    fs::create_directories(file.parent_path());
    test::write_file(file, "held by " + other.key);
  }
}

// Drives one part through one row and checks that it touched nothing of the
// others'.
void drive_row(const Part& part, PathRow row) {
  SCOPED_TRACE(part.key + ", " + path_row_label(row));
  PartsFixture f;
  const std::string site = part.in_logs ? get_site_logs_path() : get_site_data_path();
  const std::string default_path = part.key == "qor.Application.CuePrefiltering.Destinations"
                                       ? get_site_data_path(part.name)
                                       : f.settings.get(part.key, nullptr, false).get<std::string>();
  lay_other_parts_files(f, part);
  const std::map<std::string, std::string> before = site_files();
  std::vector<std::string> used;
  const auto from_server = [&](const std::string& path) {
    EXPECT_EQ(f.settings.refusal_reason(part.key, key_value(part, path)), std::nullopt);
    EXPECT_TRUE(f.settings.set_from_server(part.key, key_value(part, path)));
    used.push_back(path);
  };
  switch (row) {
    case PathRow::kNewFolder:
      from_server(site_path_join(site, {"New", part.name}));
      part.drive(f);
      break;
    case PathRow::kNestedFolder:
      from_server(site_path_join(site, {"Outer", "Inner", part.name}));
      part.drive(f);
      break;
    case PathRow::kBackToDefault:
      from_server(site_path_join(site, {part.name + "-elsewhere"}));
      part.drive(f);
      from_server(default_path);
      part.drive(f);
      break;
    case PathRow::kTrailingSeparator: {
      // The rule may refuse it (a file's path must end in a name); taken,
      // it must work.
      const std::string path = site_path_join(site, {part.name + "-2", ""});
      if (f.settings.refusal_reason(part.key, key_value(part, path))) break;
      from_server(path);
      part.drive(f);
      break;
    }
    case PathRow::kExpiredOverride: {
      if (part.key == "qor.Application.CuePrefiltering.Destinations") from_server(default_path);
      const std::string overridden = site_path_join(site, {part.name + "-local"});
      OverrideContainer container;
      container.expiration = f.clock.now() + 1h;
      container.overrides = Json{{part.key, key_value(part, overridden)}};
      apply_override_container(f.settings, container, f.logger, nullptr);
      EXPECT_EQ(f.settings.get(part.key), key_value(part, overridden));
      used.push_back(overridden);
      part.drive(f);
      f.clock.advance(2h);
      f.settings.clean_local_overrides();
      used.push_back(default_path);
      part.drive(f);
      break;
    }
  }
  for (const auto& [entry, content] : site_files()) {
    const auto was = before.find(entry);
    if (was != before.end() && was->second == content) continue;
    EXPECT_TRUE(owned_by(entry, used)) << "touched " << entry;
  }
  const std::map<std::string, std::string> after = site_files();
  for (const auto& [entry, content] : before) {
    if (after.count(entry) == 0) {
      EXPECT_TRUE(owned_by(entry, used)) << "removed " << entry;
    }
  }
}

// ---- trees another part moves or removes -----------------------------------------

// A part that moves or removes whole trees under names of its own beside
// its path: the name, and a drive that makes it move or remove it.
struct Mover {
  std::string label;
  std::string key;
  std::function<std::string(const std::string& path)> name_beside;
  std::function<void(PartsFixture&)> drive;
};

// The containment enable over what does not load at the state path: it
// goes to the aside name.
void drive_state_over_garbage(PartsFixture& f) {
  const std::string path = f.path_of("qor.MacOS.Containment.StatePath");
  test::write_file(host_path(path), "{\"whitel");
  const ServerEnrolment enrolment("mgmt.example.net", "server-token");
  EXPECT_TRUE(containment_enable(enrolment, f.settings));
  f.settings.set("qor.Containment.Enabled", Json(false));
  EXPECT_TRUE(containment_release(enrolment, f.settings));
  f.settings.set("qor.Containment.Enabled", Json(true));
}

const std::vector<Mover>& movers() {
  static const std::vector<Mover> list{
      {"the state's aside name", "qor.MacOS.Containment.StatePath",
       [](const std::string& path) { return path + ".unloadable"; }, drive_state_over_garbage},
      {"the log's first numbered copy", "qor.Application.Log.Path",
       [](const std::string& path) { return path + ".1"; }, drive_log},
  };
  return list;
}

// Runs a part's drive on a value the rule should have refused: a failure
// there is the row's, and the table goes on.
void drive_anyway(const std::function<void(PartsFixture&)>& drive, PartsFixture& f) {
  try {
    drive(f);
  } catch (const std::exception& error) {
    ADD_FAILURE() << "the drive failed: " << error.what();
  }
}

// What lies at a logical path: a file by its bytes, a folder's files too.
std::map<std::string, std::string> tree_at(const std::string& logical) {
  std::map<std::string, std::string> tree;
  const fs::path top = host_path(logical);
  if (fs::is_regular_file(fs::symlink_status(top))) tree[logical] = test::read_file(top);
  if (!fs::is_directory(fs::symlink_status(top))) return tree;
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    if (entry.is_regular_file()) tree[entry.path().string()] = test::read_file(entry.path());
  }
  return tree;
}

// What a folder part keeps between its runs (records, exports), which its
// drive may have used up: a file the part would find at its next start.
void keep_in_folder(const Part& part, const std::string& path) {
  if (part.file) return;
  const fs::path folder = host_path(path);
  fs::create_directories(folder);
  test::write_file(folder / "kept-between-runs", "kept by " + part.key);
}

// A path of `part` inside a name `mover` moves or removes, or the mover's
// path put where its name would hold the part's path (`reverse`): the rule
// must refuse the later value, naming the holder; a value taken anyway is
// used by its part, and the mover then must leave the part's files alone.
void drive_inside_moved_name(const Part& part, const Mover& mover, bool reverse) {
  SCOPED_TRACE(part.key + (reverse ? ", holding its path in " : ", inside ") + mover.label);
  PartsFixture f;
  const std::string site = part.in_logs ? get_site_logs_path() : get_site_data_path();
  std::string part_path;
  if (reverse) {
    // The part first: nothing holds its path yet.
    const std::string mover_path = site_path_join(site, {"Old"});
    part_path = site_path_join(mover.name_beside(mover_path), {"sub", part.name});
    ASSERT_TRUE(f.settings.set_from_server(part.key, key_value(part, part_path)));
    part.drive(f);
    keep_in_folder(part, part_path);
    const std::map<std::string, std::string> before = tree_at(part_path);
    EXPECT_EQ(f.settings.refusal_reason(mover.key, Json(mover_path)),
              "A Path the Agent Already Uses (" + part.key + ")");
    if (!f.settings.set_from_server(mover.key, Json(mover_path))) return;
    drive_anyway(mover.drive, f);
    EXPECT_EQ(tree_at(part_path), before);
    return;
  }
  part_path = site_path_join(mover.name_beside(f.path_of(mover.key)), {"sub", part.name});
  EXPECT_EQ(f.settings.refusal_reason(part.key, key_value(part, part_path)),
            "A Path the Agent Already Uses (" + mover.key + ")");
  if (!f.settings.set_from_server(part.key, key_value(part, part_path))) return;
  drive_anyway(part.drive, f);
  keep_in_folder(part, part_path);
  const std::map<std::string, std::string> before = tree_at(part_path);
  drive_anyway(mover.drive, f);
  EXPECT_EQ(tree_at(part_path), before);
}

// The installed program, its folder and a path inside it, for a part's
// key: refused; a value taken anyway is used by its part, which must leave
// the program as it was.
void drive_program_folder(const Part& part) {
  const std::string program = get_site_data_path("bin", "owk-obelon-agent");
  for (const std::string& path : {program, get_site_data_path("bin"), get_site_data_path("bin", part.name)}) {
    SCOPED_TRACE(part.key + ", " + path);
    PartsFixture f;
    fs::create_directories(fs::path(host_path(program)).parent_path());
    test::write_file(host_path(program), "#!/bin/sh\nexit 0\n");
    fs::permissions(host_path(program), fs::perms(0755));
    EXPECT_EQ(f.settings.refusal_reason(part.key, key_value(part, path)),
              std::optional<std::string>("A Path the Agent Already Uses (the agent's program)"));
    if (f.settings.set_from_server(part.key, key_value(part, path))) drive_anyway(part.drive, f);
    if (!fs::is_regular_file(host_path(program))) {
      ADD_FAILURE() << "the program is no longer a file at its path";
      continue;
    }
    EXPECT_EQ(test::read_file(host_path(program)), "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(fs::status(host_path(program)).permissions() & fs::perms::all, fs::perms(0755));
  }
}

// A row whose part writes a file into a folder that does not exist yet: the
// part must make the folder.
bool needs_a_new_folder_for_a_file(const Part& part, PathRow row) {
  const bool new_folder = row == PathRow::kNewFolder || row == PathRow::kNestedFolder;
  const bool makes_no_folder = part.key == "qor.Application.Authorization.Token.Path" ||
                               part.key == "qor.MacOS.Containment.StatePath";
  return new_folder && makes_no_folder;
}

TEST(PathSettingsParts, EveryAcceptedPathWorksInItsPartAndTouchesNoOtherKeysFiles) {
  for (const Part& part : parts()) {
    for (const PathRow row : {PathRow::kNewFolder, PathRow::kNestedFolder, PathRow::kBackToDefault,
                              PathRow::kExpiredOverride, PathRow::kTrailingSeparator}) {
      if (needs_a_new_folder_for_a_file(part, row)) continue;  // below
      drive_row(part, row);
    }
    for (const Mover& mover : movers()) {
      if (mover.key == part.key) continue;
      for (const bool reverse : {false, true}) drive_inside_moved_name(part, mover, reverse);
    }
    drive_program_folder(part);
  }
}

// The token file and the containment state in a new folder: their writes
// make the missing folder.
TEST(PathSettingsParts, TheTokenAndTheStateWorkInANewFolder) {
  for (const Part& part : parts()) {
    for (const PathRow row : {PathRow::kNewFolder, PathRow::kNestedFolder}) {
      if (needs_a_new_folder_for_a_file(part, row)) drive_row(part, row);
    }
  }
}

}  // namespace
}  // namespace qor

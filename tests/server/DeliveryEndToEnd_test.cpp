// Cue delivery end to end: the real settings object, libcurl transport,
// client token manager, disk queue and exporter in a temporary host root,
// against the management-server double on 127.0.0.1. The heartbeat and the
// cue sender are small recorders; the enrolment clock is a steady clock the
// test moves, so the hour between enrolments takes no time.
//
// Every test ends by checking that neither the server token nor any issued
// client token shows in a log line or in any file below the host root other
// than the token file itself (exports, backlog chunks, spool files). The
// connection-debug switches are on, so the wire traces are checked too.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/qor_json.hpp"
#include "platform/qor_PlatformFacts.hpp"
#include "server_double/qor_ServerDouble.hpp"
#include "server/qor_ObelonClientTokenManager.hpp"
#include "server/qor_ObelonServerExchange.hpp"
#include "server/qor_ObelonServerInterface.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"
#include "storage/qor_Exporter.hpp"
#include "storage/qor_FifoDiskQueue.hpp"
#include "support/qor_fake_core.hpp"
#include "support/qor_fake_platform.hpp"
#include "support/qor_test_support.hpp"
#include "support/qor_test_tls.hpp"

namespace {

namespace fs = std::filesystem;
using qor::Json;
using qor::test::ServerDouble;

constexpr const char* kE2eEnrolmentBody =
    "{\"fqdn\": \"mac-e2e.corp.example\", \"operatingSystem\": \"Darwin/23.4.0 (macOS 14.4 Sonoma; Build 23E214; "
    "x86_64)\", \"ipAddresses\": [\"127.0.0.1\", \"192.0.2.10\"], \"applicationVersion\": "
    "\"OWK-Obelon-Agent/4.23.0\", \"assetGroups\": [\"Laptops\"]}";

class E2eHeart : public qor::ServerHeartbeatKind {
 public:
  int defibs = 0;
  void defib() override { ++defibs; }
  void set_temp_timeout(double) override {}
};

// Records what the settings sync reports, as the cue sender would queue it.
class E2eCueSender : public qor::ServerCueSenderKind {
 public:
  std::vector<std::shared_ptr<const qor::CueSchema>> cues;
  void queue_cue(std::shared_ptr<const qor::CueSchema> cue) override { cues.push_back(std::move(cue)); }
};

qor::EnrolmentHostFacts e2e_host_facts() {
  qor::EnrolmentHostFacts facts;
  facts.fqdn = [] { return std::optional<std::string>("mac-e2e.corp.example"); };
  facts.operating_system = [] { return std::string("Darwin/23.4.0 (macOS 14.4 Sonoma; Build 23E214; x86_64)"); };
  facts.ipv4_addresses = [] { return std::vector<std::string>{"127.0.0.1", "192.0.2.10"}; };
  facts.application_version = [] { return std::string("OWK-Obelon-Agent/4.23.0"); };
  return facts;
}

int e2e_file_mode(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// What the agent writes is its own: directories 0700, files 0600.
void e2e_expect_private(const fs::path& directory) {
  ASSERT_TRUE(fs::is_directory(directory)) << directory;
  EXPECT_EQ(e2e_file_mode(directory), 0700) << directory;
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(e2e_file_mode(entry.path()), 0600) << entry.path();
    }
  }
}

// One agent host: a laid host root, the double, the settings with their
// defaults (site paths below the root), the exporter switched on, and the
// server interface built the way the application builds it.
class E2eAgentHost {
 public:
  E2eAgentHost() {
    qor::test::lay_fake_host_root(root_.path());
    ServerDouble::Options options;
    options.cert_file = qor::test::test_pki().server.cert;
    options.key_file = qor::test::test_pki().server.key;
    options.ca_file = qor::test::test_pki().ca_cert;
    double_server = std::make_unique<ServerDouble>(options);
    double_server->start();

    settings.set("qor.Application.Http.UserAgentString", "OWK-Obelon-Agent/4.23.0 EndToEnd");
    // The CA goes where the agent keeps its certificate bundle.
    fs::copy_file(qor::test::test_pki().ca_cert, host_file("qor.Application.Ssl.Certs.Path"));
    settings.set("qor.Application.Debug.Authorization.Enabled", true);
    settings.set("qor.Application.Debug.Cues.Enabled", true);
    settings.set("qor.Application.Debug.Configuration.Enabled", true);
    settings.set("qor.Exporting.Enabled", true);
    settings.set_change_reception_handler(
        [this](qor::ObelonAgentSettings&, const std::string& key, const qor::SettingValue&) {
          stored_keys.push_back(key);
        });
    stored_keys.clear();
    exporter = std::make_unique<qor::Exporter>(settings);
    start_agent();
  }
  // A new server interface over the same host root, as after a restart.
  void start_agent() {
    agent.reset();
    qor::ObelonServerInterface::Seams seams;  // the real libcurl transport
    seams.client_token_manager_maker = [this](qor::ObelonServerInterface& si, const auto& groups) {
      qor::ObelonClientTokenManager::Seams token_seams;
      token_seams.steady_clock = [this] { return steady_now; };
      token_seams.host_facts = e2e_host_facts();
      return qor::ObelonClientTokenManager::make_for(si, groups, std::move(token_seams));
    };
    agent = std::make_shared<qor::ObelonServerInterface>(
        settings,
        qor::ServerEnrolment(double_server->host_and_port(), double_server->server_token(),
                             std::vector<std::string>{"Laptops"}),
        exporter.get(), seams);
    agent->heart.store(heart);
    agent->_cue_sender.store(sender);
  }

  std::shared_ptr<qor::CueSchema> cue(const std::string& facility = "qor.Test.EndToEnd") {
    return std::make_shared<qor::CueSchema>(facility, 1, Json{{"n", ++cues_made_}});
  }
  bool transact(const std::shared_ptr<const qor::CueSchema>& c) { return agent->try_transact_with_server(c); }

  void script_cues(int status, int times = 1) {
    for (int i = 0; i < times; ++i) {
      qor::test::ScriptedReply reply;
      reply.status = status;
      double_server->script(ServerDouble::kCuesPath, reply);
    }
  }

  // The host path of a path-valued setting.
  fs::path host_file(const char* key) { return qor::host_path(qor::py_str(settings.get(key))); }
  fs::path token_file() { return host_file("qor.Application.Authorization.Token.Path"); }
  fs::path queue_dir() { return host_file("qor.Application.Cues.Queue.Path"); }
  fs::path spool_dir() { return host_file("qor.Application.Cues.Dismissed.Path"); }
  fs::path export_dir() { return host_file("qor.Exporting.Path"); }
  std::string export_text(const char* name) {
    const fs::path file = export_dir() / name;
    return fs::exists(file) ? qor::test::read_file(file) : std::string();
  }

  std::vector<fs::path> spool_files() {
    std::vector<fs::path> files;
    if (fs::exists(spool_dir())) {
      for (const auto& entry : fs::directory_iterator(spool_dir())) files.push_back(entry.path());
    }
    return files;
  }

  // Takes every record out of the backlog (the agent's queue is closed and
  // forgotten first: one queue object per directory).
  std::vector<std::string> take_backlog() {
    if (agent->_byte_cue_deep_queue) {
      agent->_byte_cue_deep_queue->close();
      agent->_byte_cue_deep_queue.reset();
    }
    std::vector<std::string> records;
    if (!fs::exists(queue_dir())) return records;
    qor::FifoDiskQueue queue(queue_dir().string());
    while (!queue.empty()) records.push_back(queue.pop());
    queue.close();
    return records;
  }

  // The bodies the double received on the cue path, in order.
  std::vector<std::string> cue_bodies() {
    std::vector<std::string> bodies;
    for (const auto& request : double_server->requests_to(ServerDouble::kCuesPath)) bodies.push_back(request.body);
    return bodies;
  }
  std::size_t enrolments() { return double_server->requests_to(ServerDouble::kAuthorizePath).size(); }

  void expect_no_token_shown() {
    std::vector<std::string> secrets = double_server->issued_tokens();
    secrets.push_back(double_server->server_token());
    for (const auto& record : log.records()) {
      for (const auto& secret : secrets) EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
    }
    const fs::path token_path = token_file();
    for (const auto& entry : fs::recursive_directory_iterator(root_.path())) {
      if (!entry.is_regular_file() || entry.path() == token_path) continue;
      const std::string content = qor::test::read_file(entry.path());
      for (const auto& secret : secrets) EXPECT_EQ(content.find(secret), std::string::npos) << entry.path();
    }
  }

  qor::test::LogCapture log;  // first, so it sees every line

 private:
  qor::test::TempDir root_;
  qor::test::ScopedEnv host_root_{"QOR_HOST_ROOT", root_.path().string()};
  int cues_made_ = 0;

 public:
  std::unique_ptr<ServerDouble> double_server;
  qor::ObelonAgentSettings settings;
  std::unique_ptr<qor::Exporter> exporter;
  std::chrono::steady_clock::time_point steady_now{std::chrono::hours(5000)};
  std::shared_ptr<E2eHeart> heart = std::make_shared<E2eHeart>();
  std::shared_ptr<E2eCueSender> sender = std::make_shared<E2eCueSender>();
  std::vector<std::string> stored_keys;  // keys the change hook saw
  std::shared_ptr<qor::ObelonServerInterface> agent;
};

class DeliveryEndToEnd : public ::testing::Test {
 protected:
  void TearDown() override { host.expect_no_token_shown(); }
  E2eAgentHost host;
};

// ---- enrolment and the first posts ----------------------------------------------------

TEST_F(DeliveryEndToEnd, FreshAgentEnrolsOnceAndPosts) {
  ASSERT_FALSE(fs::exists(host.token_file()));
  const auto first = host.cue();
  const auto second = host.cue();
  EXPECT_TRUE(host.transact(first));
  EXPECT_TRUE(host.transact(second));

  const auto enrolments = host.double_server->requests_to(ServerDouble::kAuthorizePath);
  ASSERT_EQ(enrolments.size(), 1u);
  EXPECT_EQ(enrolments[0].body, kE2eEnrolmentBody);
  EXPECT_EQ(enrolments[0].header("Server-Token"), host.double_server->server_token());
  const auto issued = host.double_server->issued_tokens();
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(qor::test::read_file(host.token_file()), issued[0]);
  EXPECT_EQ(e2e_file_mode(host.token_file()), 0600);

  const auto posts = host.double_server->requests_to(ServerDouble::kCuesPath);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].body, first->as_binary());
  EXPECT_EQ(posts[1].body, second->as_binary());
  for (const auto& post : posts) EXPECT_EQ(post.header(ServerDouble::kClientTokenHeader), issued[0]);
  EXPECT_EQ(host.double_server->received_cues().size(), 2u);
  EXPECT_EQ(host.heart->defibs, 2);

  // Exports land below the host root: every reply, and the cue data of the
  // two accepted posts (their replies carry the hash object).
  EXPECT_NE(host.export_text("obelon_server_responses.log").find("url=/api/authorize,"), std::string::npos);
  EXPECT_NE(host.export_text("cue_data.log").find(second->id), std::string::npos);
  EXPECT_FALSE(fs::exists(host.queue_dir()));

  // Both token headers went over the wire and into the exports, masked;
  // the check at the end of every test relies on these being seen.
  const std::string mask(qor::kSecretMask);
  EXPECT_GE(host.log.count_containing("Server-Token: " + mask), 1u);
  EXPECT_GE(host.log.count_containing(std::string(ServerDouble::kClientTokenHeader) + ": " + mask), 1u);
  const std::string responses = host.export_text("obelon_server_responses.log");
  EXPECT_NE(responses.find("'Server-Token': '" + mask + "'"), std::string::npos) << responses;
  EXPECT_NE(responses.find("'" + std::string(ServerDouble::kClientTokenHeader) + "': '" + mask + "'"),
            std::string::npos);
}

// ---- rejected, unreachable and dismissed posts -------------------------------------------

TEST(DeliveryEndToEndFiling, RejectedUnreachableAndDismissedPosts) {
  struct Case {
    const char* label;
    void (*arrange)(E2eAgentHost&);
    bool spooled;
    bool export_500;
  };
  const Case cases[] = {
      {"500", [](E2eAgentHost& h) { h.script_cues(500); }, false, true},
      {"unreachable", [](E2eAgentHost& h) { h.double_server->stop(); }, false, false},
      {"413", [](E2eAgentHost& h) { h.script_cues(413); }, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    E2eAgentHost host;
    ASSERT_TRUE(host.transact(host.cue()));  // enrols
    c.arrange(host);
    const auto cue = host.cue();
    EXPECT_FALSE(host.transact(cue));
    e2e_expect_private(host.queue_dir());
    e2e_expect_private(host.export_dir());
    if (c.spooled) e2e_expect_private(host.spool_dir());
    const auto spool = host.spool_files();
    const auto records = host.take_backlog();
    ASSERT_EQ(records.size(), 1u);
    if (c.spooled) {
      ASSERT_EQ(spool.size(), 1u);
      EXPECT_EQ(qor::test::read_file(spool[0]), cue->as_json());
      const Json note = qor::json_loads(records[0])[0];
      EXPECT_EQ(note["facility"], "qor.ObelonServerInterface.CueDismissed");
      EXPECT_EQ(note["data"]["id"], cue->id);
      EXPECT_EQ(note["data"]["persisted_at"], spool[0].filename().string());
    } else {
      EXPECT_TRUE(spool.empty());
      EXPECT_EQ(records[0], cue->as_binary());
    }
    // Only the 500 is exported as a failed cue; no reply had a body to export.
    EXPECT_EQ(host.export_text("internal_server_error_cues.log").find(cue->id) != std::string::npos,
              c.export_500);
    EXPECT_EQ(host.export_text("cue_data.log").find(cue->id), std::string::npos);
    EXPECT_TRUE(fs::exists(host.token_file()));
    host.expect_no_token_shown();
  }
}

TEST_F(DeliveryEndToEnd, BacklogDrainsOldestFirstAfterRecovery) {
  const auto rejected = host.cue();
  const auto unreachable = host.cue();
  const auto dismissed = host.cue();
  host.script_cues(500);
  EXPECT_FALSE(host.transact(rejected));
  host.double_server->stop();
  EXPECT_FALSE(host.transact(unreachable));
  host.double_server->start();  // the same port, the issued token still known
  host.script_cues(413);
  EXPECT_FALSE(host.transact(dismissed));
  ASSERT_TRUE(fs::exists(host.queue_dir()));
  host.double_server->clear_requests();

  const auto recovered = host.cue();
  EXPECT_TRUE(host.transact(recovered));
  const auto bodies = host.cue_bodies();
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_EQ(bodies[0], recovered->as_binary());
  // Backlog records go out byte for byte, oldest first.
  EXPECT_EQ(bodies[1], rejected->as_binary());
  EXPECT_EQ(bodies[2], unreachable->as_binary());
  const Json note = qor::json_loads(bodies[3])[0];
  EXPECT_EQ(note["facility"], "qor.ObelonServerInterface.CueDismissed");
  EXPECT_EQ(note["data"]["id"], dismissed->id);
  ASSERT_EQ(host.spool_files().size(), 1u);
  EXPECT_EQ(note["data"]["persisted_at"], host.spool_files()[0].filename().string());

  EXPECT_FALSE(host.agent->_byte_cue_deep_queue);
  EXPECT_FALSE(fs::exists(host.queue_dir()));
  EXPECT_EQ(host.enrolments(), 0u);  // the cached token carried through the outage
}

// ---- token reset and deactivation -----------------------------------------------------------

TEST_F(DeliveryEndToEnd, UnauthorizedDeletesTheTokenAndReenrolmentWaitsForTheGate) {
  ASSERT_TRUE(host.transact(host.cue()));
  ASSERT_TRUE(fs::exists(host.token_file()));

  host.double_server->revoke_client_tokens();  // the double now answers 401
  const auto refused = host.cue();
  EXPECT_FALSE(host.transact(refused));
  EXPECT_FALSE(fs::exists(host.token_file()));

  // Within the hour of the first enrolment no token can be had: cues wait
  // in the backlog, behind the refused one.
  std::vector<std::shared_ptr<qor::CueSchema>> waiting;
  for (const int step : {0, 30, 29}) {  // 0, 30 and 59 minutes after it
    SCOPED_TRACE(step);
    host.steady_now += std::chrono::minutes(step);
    waiting.push_back(host.cue());
    EXPECT_FALSE(host.transact(waiting.back()));
    EXPECT_EQ(host.log.count("Authorization Token has not yet been obtained. Cue(" + waiting.back()->summary() +
                             ") will be kept."),
              1u);
  }
  EXPECT_EQ(host.enrolments(), 1u);
  EXPECT_EQ(host.cue_bodies().size(), 2u);

  host.steady_now += std::chrono::minutes(2);  // past the hour
  const auto later = host.cue();
  EXPECT_TRUE(host.transact(later));
  EXPECT_EQ(host.enrolments(), 2u);
  const auto issued = host.double_server->issued_tokens();
  ASSERT_EQ(issued.size(), 2u);
  EXPECT_EQ(qor::test::read_file(host.token_file()), issued[1]);
  EXPECT_EQ(e2e_file_mode(host.token_file()), 0600);
  // The cue refused with 401 and those that found no token were kept and
  // go out after the new post, oldest first.
  const auto bodies = host.cue_bodies();
  ASSERT_EQ(bodies.size(), 7u);
  EXPECT_EQ(bodies[2], later->as_binary());
  EXPECT_EQ(bodies[3], refused->as_binary());
  for (std::size_t i = 0; i < waiting.size(); ++i) EXPECT_EQ(bodies[4 + i], waiting[i]->as_binary());
  EXPECT_FALSE(fs::exists(host.queue_dir()));
}

TEST_F(DeliveryEndToEnd, ForbiddenDropsTheCueAndTheDrainedRecords) {
  host.script_cues(500, 2);
  EXPECT_FALSE(host.transact(host.cue()));
  EXPECT_FALSE(host.transact(host.cue()));
  host.script_cues(403, 3);
  EXPECT_TRUE(host.transact(host.cue()));

  EXPECT_EQ(host.cue_bodies().size(), 5u);
  EXPECT_TRUE(host.double_server->received_cues().empty());
  EXPECT_FALSE(host.agent->_byte_cue_deep_queue);
  EXPECT_FALSE(fs::exists(host.queue_dir()));
  EXPECT_TRUE(host.spool_files().empty());
  EXPECT_TRUE(fs::exists(host.token_file()));  // a 403 leaves the token alone
  EXPECT_EQ(host.log.count_containing("resulted in Failure with Status(Forbidden:Token Deactivated)."), 3u);
}

// ---- settings sync ----------------------------------------------------------------------------

TEST_F(DeliveryEndToEnd, HashReplyFetchesStoresExportsAndReportsTheKey) {
  const std::string key = "qor.Application.Cues.Dismissed.MaxInBytes";
  const auto [old_hash, old_json] = host.settings.get_hash(key);
  host.double_server->set_setting(key, 5000000);
  host.double_server->set_setting("qor.Containment.Enabled", false);  // equal to the agent's: never fetched

  EXPECT_TRUE(host.transact(host.cue()));
  const auto queries = host.double_server->requests_to(ServerDouble::kSettingsPath);
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].target, "/api/collection/settings?key=" + key);
  EXPECT_EQ(host.settings.get(key), 5000000);
  EXPECT_EQ(host.stored_keys, std::vector<std::string>{key});
  ASSERT_EQ(host.sender->cues.size(), 1u);
  const auto& report = host.sender->cues[0];
  EXPECT_EQ(report->class_name(), "SettingsChangeCueSchema");
  EXPECT_EQ(report->facility, key);
  EXPECT_EQ(report->data, 5000000);

  const auto [new_hash, new_json] =
      qor::ObelonAgentSettings::get_path_valu_hash_and_json(qor::SettingValue(Json(5000000)));
  const std::string tildes(static_cast<std::size_t>(80 - key.size()) / 2, '~');
  const std::string centred = tildes + key + std::string(80 - key.size() - tildes.size(), '~');
  const std::string change_log =
      old_hash + "\n" + old_json + "\n" + centred + "\n" + new_json + "\n" + new_hash + "\n\n\n";
  EXPECT_EQ(host.export_text("settings_change.log"), change_log);

  // The repeated hash reply to the next cue changes nothing.
  EXPECT_TRUE(host.transact(host.cue()));
  EXPECT_EQ(host.double_server->requests_to(ServerDouble::kSettingsPath).size(), 1u);
  EXPECT_EQ(host.sender->cues.size(), 1u);
  EXPECT_EQ(host.stored_keys.size(), 1u);
  EXPECT_EQ(host.export_text("settings_change.log"), change_log);

  // The report goes out like any cue, and its acceptance starts no check,
  // even though the server's value has moved on meanwhile.
  host.double_server->set_setting(key, 6000000);
  EXPECT_TRUE(host.transact(report));
  ASSERT_EQ(host.double_server->received_cues().size(), 3u);
  EXPECT_EQ(host.double_server->received_cues()[2]["facility"], key);
  EXPECT_EQ(host.double_server->requests_to(ServerDouble::kSettingsPath).size(), 1u);
  EXPECT_EQ(host.settings.get(key), 5000000);
}

// ---- a backlog from an earlier run -------------------------------------------------------------

TEST_F(DeliveryEndToEnd, QueueLeftByAnEarlierRunDrainsAtTheNextAcceptedPost) {
  const auto first = host.cue();
  const auto second = host.cue();
  host.script_cues(500, 2);
  EXPECT_FALSE(host.transact(first));
  EXPECT_FALSE(host.transact(second));
  ASSERT_TRUE(fs::exists(host.queue_dir() / "info.json"));

  host.start_agent();  // the agent starts again; only the files are left
  host.double_server->clear_requests();
  const auto next = host.cue();
  EXPECT_TRUE(host.transact(next));
  EXPECT_EQ(host.cue_bodies(), (std::vector<std::string>{next->as_binary(), first->as_binary(), second->as_binary()}));
  EXPECT_EQ(host.enrolments(), 0u);  // the token came from its file
  EXPECT_FALSE(fs::exists(host.queue_dir()));
}

// ---- containment check-in ------------------------------------------------------------------------

TEST_F(DeliveryEndToEnd, CheckInStoresAndReportsChangedContainmentKeys) {
  qor::test::ScriptedReply reply;
  reply.body = R"({"qor.Containment.CheckinIntervalSeconds": 3600, "qor.Containment.IntervalSeconds": 1,
                   "qor.Containment.WhitelistedAddresses": ["127.0.0.1"], "qor.Containment.Enabled": true})";
  host.double_server->script(ServerDouble::kContainmentPath, reply);
  host.double_server->script(ServerDouble::kContainmentPath, reply);

  EXPECT_TRUE(host.agent->post_containment_status_to_server(false));
  const auto check_ins = host.double_server->requests_to(ServerDouble::kContainmentPath);
  ASSERT_EQ(check_ins.size(), 1u);
  EXPECT_EQ(check_ins[0].body, R"({"OWKContained": false})");
  EXPECT_EQ(check_ins[0].header(ServerDouble::kClientTokenHeader), host.double_server->issued_tokens().at(0));
  EXPECT_EQ(host.settings.get("qor.Containment.Enabled"), true);
  EXPECT_EQ(host.settings.get("qor.Containment.WhitelistedAddresses"), Json::array({"127.0.0.1"}));
  EXPECT_EQ(host.settings.get("qor.Containment.IntervalSeconds"), 5);
  const std::vector<std::string> changed{"qor.Containment.Enabled", "qor.Containment.WhitelistedAddresses"};
  EXPECT_EQ(host.stored_keys, changed);
  ASSERT_EQ(host.sender->cues.size(), 2u);
  for (std::size_t i = 0; i < changed.size(); ++i) {
    EXPECT_EQ(host.sender->cues[i]->facility, changed[i]);
    EXPECT_EQ(host.sender->cues[i]->data, host.settings.get(changed[i]));
    EXPECT_NE(host.export_text("settings_change.log").find(changed[i]), std::string::npos);
  }

  // The same reply again, then the double's empty object: nothing changes.
  EXPECT_TRUE(host.agent->post_containment_status_to_server(true));
  EXPECT_TRUE(host.agent->post_containment_status_to_server(true));
  EXPECT_EQ(host.double_server->requests_to(ServerDouble::kContainmentPath).back().body, R"({"OWKContained": true})");
  EXPECT_EQ(host.sender->cues.size(), 2u);
  EXPECT_EQ(host.stored_keys.size(), 2u);
  EXPECT_EQ(host.enrolments(), 1u);
}

}  // namespace

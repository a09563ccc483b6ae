// The management-server double, in-process and as its own program, with the
// test PKI and the raw loopback peers the transport tests build on.
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/qor_json.hpp"
#include "server_double/qor_ServerDouble.hpp"
#include "support/qor_raw_peers.hpp"
#include "support/qor_test_support.hpp"
#include "support/qor_test_tls.hpp"

extern char** environ;

namespace qor::test {
namespace {

constexpr const char* kToken = ServerDouble::kClientTokenHeader;

// ---- helpers ---------------------------------------------------------------

std::unique_ptr<httplib::SSLClient> client_for(std::uint16_t port, const std::filesystem::path& ca,
                                               const std::string& host = "127.0.0.1") {
  auto client = std::make_unique<httplib::SSLClient>(host, port);
  client->set_ca_cert_path(ca.c_str());
  client->enable_server_certificate_verification(true);
  client->set_connection_timeout(std::chrono::seconds(10));
  client->set_read_timeout(std::chrono::seconds(10));
  return client;
}

// Verifies a leaf against one CA for a host name or IP, as a TLS client
// would; X509_V_OK or the verification error.
int verify_leaf(const std::filesystem::path& leaf, const std::filesystem::path& ca, const std::string& host) {
  auto read_cert = [](const std::filesystem::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "r");
    X509* cert = file ? PEM_read_X509(file, nullptr, nullptr, nullptr) : nullptr;
    if (file) std::fclose(file);
    return cert;
  };
  X509* cert = read_cert(leaf);
  X509* root = read_cert(ca);
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, root);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert, nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  if (host.find_first_not_of("0123456789.") == std::string::npos)
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  else
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  int result = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  X509_free(root);
  X509_free(cert);
  return result;
}

// A plain TCP connection to 127.0.0.1.
int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string read_all(int fd) {
  std::string data;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) data.append(buf, static_cast<std::size_t>(n));
  return data;
}

std::string cue_body(const std::string& facility, const std::string& id) {
  return json_dumps(Json::array({Json{{"id", id},
                                      {"timestamp", "2026-01-02T03:04:05.000006+00:00"},
                                      {"data", Json{{"k", 1}}},
                                      {"version", 2},
                                      {"facility", facility}}}));
}

// ---- test PKI --------------------------------------------------------------

TEST(TestPki, LeavesVerifyOnlyWhereTheyShould) {
  const TestPki& pki = test_pki();
  struct Case {
    const char* name;
    std::filesystem::path leaf;
    std::filesystem::path ca;
    std::string host;
    int expected;
  };
  const std::vector<Case> cases = {
      {"server for its IP", pki.server.cert, pki.ca_cert, "127.0.0.1", X509_V_OK},
      {"server for its DNS name", pki.server.cert, pki.ca_cert, "localhost", X509_V_OK},
      {"server for another name", pki.server.cert, pki.ca_cert, "example.invalid", X509_V_ERR_HOSTNAME_MISMATCH},
      {"server for another IP", pki.server.cert, pki.ca_cert, "127.0.0.2", X509_V_ERR_IP_ADDRESS_MISMATCH},
      {"other CA's leaf", pki.other_ca_server.cert, pki.ca_cert, "127.0.0.1",
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"other CA's leaf under its own CA", pki.other_ca_server.cert, pki.other_ca_cert, "127.0.0.1", X509_V_OK},
      {"wrong-name leaf", pki.wrong_name_server.cert, pki.ca_cert, "127.0.0.1", X509_V_ERR_IP_ADDRESS_MISMATCH},
      {"wrong-name leaf for its name", pki.wrong_name_server.cert, pki.ca_cert, "wrong-name.invalid", X509_V_OK},
      {"expired leaf", pki.expired_server.cert, pki.ca_cert, "127.0.0.1", X509_V_ERR_CERT_HAS_EXPIRED},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_leaf(c.leaf, c.ca, c.host), c.expected) << c.name;
}

TEST(TestPki, KeysAreOwnerOnlyAndTheProcessSetIsMadeOnce) {
  const TestPki& pki = test_pki();
  EXPECT_EQ(&pki, &test_pki());
  for (const auto& key : {pki.server.key, pki.other_ca_server.key, pki.wrong_name_server.key, pki.expired_server.key})
    EXPECT_EQ(std::filesystem::status(key).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << key;
  TempDir fresh;
  TestPki other = make_test_pki(fresh / "pki");
  EXPECT_NE(read_file(other.ca_cert), read_file(pki.ca_cert));
  EXPECT_EQ(verify_leaf(other.server.cert, pki.ca_cert, "127.0.0.1"), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
}

// ---- the double in-process -------------------------------------------------

class ServerDoubleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerDouble::Options options;
    options.cert_file = test_pki().server.cert;
    options.key_file = test_pki().server.key;
    options.ca_file = test_pki().ca_cert;
    options.settings = Json{{"qor.Containment.Enabled", true}, {"qor.Application.Log.Level", "DEBUG"}};
    server_ = std::make_unique<ServerDouble>(std::move(options));
    server_->start();
  }

  std::unique_ptr<httplib::SSLClient> client() { return client_for(server_->port(), server_->ca_file()); }

  // Enrols and returns the issued token.
  std::string enrol() {
    auto result = client()->Post(ServerDouble::kAuthorizePath, {{"Server-Token", server_->server_token()}},
                                 "{\"fqdn\": null}", "application/json");
    EXPECT_TRUE(result);
    EXPECT_EQ(result->status, 201);
    return json_loads(result->body).value("apiKey", "");
  }

  std::unique_ptr<ServerDouble> server_;
};

TEST_F(ServerDoubleTest, EnrolmentIssuesATokenOnlyForTheServerToken) {
  struct Case {
    const char* name;
    std::optional<std::string> server_token;
    int status;
  };
  const std::vector<Case> cases = {
      {"right token", std::string(ServerDouble::kDefaultServerToken), 201},
      {"wrong token", std::string("not-the-token"), 401},
      {"no token", std::nullopt, 401},
  };
  for (const auto& c : cases) {
    httplib::Headers headers;
    if (c.server_token) headers.emplace("Server-Token", *c.server_token);
    auto result = client()->Post(ServerDouble::kAuthorizePath, headers, "{}", "application/json");
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(result->status, c.status) << c.name;
    if (c.status == 201)
      EXPECT_EQ(result->body, "{\"apiKey\": \"obelon-double-client-token-1\"}") << c.name;
    else
      EXPECT_EQ(result->body, "") << c.name;
  }
  EXPECT_EQ(server_->issued_tokens(), std::vector<std::string>{"obelon-double-client-token-1"});
  EXPECT_EQ(enrol(), "obelon-double-client-token-2");
}

TEST_F(ServerDoubleTest, ClientTokenEndpointsRefuseUnknownTokens) {
  const std::string token = enrol();
  struct Case {
    const char* method;
    const char* target;
    const char* body;
  };
  const std::vector<Case> cases = {
      {"POST", ServerDouble::kCuesPath, "[{\"id\": \"a\", \"facility\": \"f\"}]"},
      {"POST", ServerDouble::kContainmentPath, "{\"OWKContained\": true}"},
      {"GET", "/api/collection/settings?key=qor.Containment.Enabled", nullptr},
      {"GET", ServerDouble::kPrefilterPath, nullptr},
  };
  for (const auto& c : cases) {
    for (const std::optional<std::string>& sent : {std::optional<std::string>(), std::optional<std::string>("forged"),
                                                   std::optional<std::string>(token)}) {
      httplib::Headers headers;
      if (sent) headers.emplace(kToken, *sent);
      auto result = std::string(c.method) == "GET" ? client()->Get(c.target, headers)
                                                   : client()->Post(c.target, headers, c.body, "application/json");
      ASSERT_TRUE(result) << c.target;
      EXPECT_EQ(result->status, sent == token ? 200 : 401) << c.target << " with " << sent.value_or("no token");
    }
  }
  server_->revoke_client_tokens();
  EXPECT_EQ(client()->Post(ServerDouble::kContainmentPath, {{kToken, token}}, "{}", "application/json")->status, 401);
  server_->add_client_token("preset");
  EXPECT_EQ(client()->Post(ServerDouble::kContainmentPath, {{kToken, "preset"}}, "{}", "application/json")->status,
            200);
}

TEST_F(ServerDoubleTest, CuePostAnswersTheCanonicalHashesOfItsSettings) {
  server_->set_setting("qor.Test.Object", Json{{"b", 1}, {"a", "\xc3\xa9"}});
  server_->set_setting("qor.Test.List", Json::array({1, 2.0}));
  const std::string token = enrol();
  auto result = client()->Post(ServerDouble::kCuesPath, {{kToken, token}}, cue_body("qor.Test.Facility", "cue-1"),
                               "application/json");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  // MD5 of the compact, key-sorted, ASCII-only JSON text, upper-case.
  EXPECT_EQ(json_loads(result->body), (Json{{"qor.Containment.Enabled", "B326B5062B2F0E69046810717534CB09"},
                                            {"qor.Application.Log.Level", "7BBF3FD888D5187644CE4E927804DAD4"},
                                            {"qor.Test.Object", "6ACA10AF6F43346447E7AA1956ECE149"},
                                            {"qor.Test.List", "A7449562D28813B94690D0E9CB5DDC12"}}));
  EXPECT_EQ(server_->lines().back(), "Received Cue with Facility(qor.Test.Facility) and Id(cue-1).");
  ASSERT_EQ(server_->received_cues().size(), 1u);
  EXPECT_EQ(server_->received_cues()[0]["data"], (Json{{"k", 1}}));

  for (const char* bad : {"", "not json", "{\"id\": \"x\"}", "[]", "[1]"}) {
    auto refused = client()->Post(ServerDouble::kCuesPath, {{kToken, token}}, bad, "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400) << bad;
  }
  EXPECT_EQ(server_->received_cues().size(), 1u);
  auto anonymous = client()->Post(ServerDouble::kCuesPath, {{kToken, token}}, "[{\"data\": null}]", "application/json");
  EXPECT_EQ(anonymous->status, 200);
  EXPECT_EQ(server_->lines().back(), "Received Cue with Facility(<unknown>) and Id(<unknown>).");
}

TEST_F(ServerDoubleTest, SettingsQueryAnswersConfiguredValuesAndNotFoundOtherwise) {
  const std::string token = enrol();
  auto query = [&](const std::string& key) {
    return client()->Get(std::string(ServerDouble::kSettingsPath) + "?key=" + key, {{kToken, token}});
  };
  auto enabled = query("qor.Containment.Enabled");
  EXPECT_EQ(enabled->status, 200);
  EXPECT_EQ(enabled->body, "true");
  EXPECT_EQ(query("qor.Application.Log.Level")->body, "\"DEBUG\"");
  EXPECT_EQ(query("qor.Unknown.Key")->status, 404);
  EXPECT_EQ(query("qor.Containment")->status, 404);

  server_->set_setting("qor.Containment.Enabled", false);
  server_->erase_setting("qor.Application.Log.Level");
  EXPECT_EQ(query("qor.Containment.Enabled")->body, "false");
  EXPECT_EQ(query("qor.Application.Log.Level")->status, 404);
  EXPECT_EQ(server_->settings_hashes(), (Json{{"qor.Containment.Enabled", "68934A3E9455FA72420237EB05902327"}}));
}

TEST_F(ServerDoubleTest, PrefilterDefinitionsCarryAnEtagAndAnswerNotModifiedToIt) {
  const std::string token = enrol();
  auto first = client()->Get(ServerDouble::kPrefilterPath, {{kToken, token}});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  const std::string etag = first->get_header_value("ETag");
  EXPECT_EQ(etag, ServerDouble::kDefaultPrefilterEtag);
  Json definitions = json_loads(first->body);
  ASSERT_TRUE(definitions.is_array());
  ASSERT_EQ(definitions.size(), 1u);
  EXPECT_EQ(definitions[0]["Enabled"], false);
  EXPECT_TRUE(definitions[0]["Groups"][0]["JsonPath"].get<std::string>().starts_with("$"));

  auto same = client()->Get(ServerDouble::kPrefilterPath, {{kToken, token}, {"If-None-Match", etag}});
  EXPECT_EQ(same->status, 304);
  EXPECT_EQ(same->body, "");
  EXPECT_EQ(same->get_header_value("ETag"), etag);
  auto stale = client()->Get(ServerDouble::kPrefilterPath, {{kToken, token}, {"If-None-Match", "\"older\""}});
  EXPECT_EQ(stale->status, 200);

  server_->set_prefilter_definitions(Json::array({Json{{"Id", 7}, {"Enabled", true}}}), "W/\"v2\"");
  auto replaced = client()->Get(ServerDouble::kPrefilterPath, {{kToken, token}, {"If-None-Match", etag}});
  EXPECT_EQ(replaced->status, 200);
  EXPECT_EQ(replaced->get_header_value("ETag"), "W/\"v2\"");
  EXPECT_EQ(json_loads(replaced->body)[0]["Id"], 7);
}

TEST_F(ServerDoubleTest, EverythingElseIsNotFound) {
  const std::string token = enrol();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GET", "/api/tips/alienvault/data"}, {"GET", "/api/tips/quillbarn/banlist"}, {"GET", "/api/tips/moss_heron"},
      {"GET", "/api/tips/quillbarn/tor"},   {"GET", "/update"},                     {"GET", "/api/scanning/templates"},
      {"GET", "/api/authorize"},            {"POST", "/api/collection/prefilter"},  {"POST", "/"},
      {"GET", "/api/collection/v2/data"},   {"POST", "/api/collection/settings"},
  };
  for (const auto& [method, target] : cases) {
    auto result = method == "GET" ? client()->Get(target, {{kToken, token}})
                                  : client()->Post(target, {{kToken, token}}, "{}", "application/json");
    ASSERT_TRUE(result) << method << " " << target;
    EXPECT_EQ(result->status, 404) << method << " " << target;
  }
}

TEST_F(ServerDoubleTest, ScriptedRepliesGoOutInOrderThenTheDefaultsReturn) {
  server_->script(ServerDouble::kCuesPath, {500, {}, std::nullopt});
  server_->script(ServerDouble::kCuesPath, {413, {{"X-Scripted", "second"}}, std::string("too big"), "text/plain"});
  server_->script("/update", {200, {{"Content-Disposition", "attachment; filename=agent.zip"}}, std::string("PK")});
  EXPECT_EQ(server_->scripted_left(ServerDouble::kCuesPath), 2u);

  // Scripted replies take no notice of tokens; the default after them does.
  const std::string body = cue_body("qor.F", "x");
  auto first = client()->Post(ServerDouble::kCuesPath, body, "application/json");
  auto second = client()->Post(ServerDouble::kCuesPath, body, "application/json");
  auto third = client()->Post(ServerDouble::kCuesPath, body, "application/json");
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->status, 500);
  EXPECT_EQ(second->status, 413);
  EXPECT_EQ(second->get_header_value("X-Scripted"), "second");
  EXPECT_EQ(second->get_header_value("Content-Type"), "text/plain");
  EXPECT_EQ(second->body, "too big");
  EXPECT_EQ(third->status, 401);
  EXPECT_EQ(server_->scripted_left(ServerDouble::kCuesPath), 0u);
  EXPECT_TRUE(server_->received_cues().empty());

  auto update = client()->Get("/update");
  EXPECT_EQ(update->status, 200);
  EXPECT_EQ(update->body, "PK");
  EXPECT_EQ(update->get_header_value("Content-Disposition"), "attachment; filename=agent.zip");
  EXPECT_EQ(client()->Get("/update")->status, 404);
}

TEST_F(ServerDoubleTest, StandingReplyFollowsTheScriptUntilCleared) {
  const std::string token = enrol();
  server_->script(ServerDouble::kCuesPath, {500, {}, std::nullopt});
  server_->set_standing_reply(ServerDouble::kCuesPath, ScriptedReply{503, {}, std::string("busy"), "text/plain"});
  const std::string body = cue_body("qor.F", "x");
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) {
    auto result = client()->Post(ServerDouble::kCuesPath, {{kToken, token}}, body, "application/json");
    ASSERT_TRUE(result);
    statuses.push_back(result->status);
    if (i > 0) {
      EXPECT_EQ(result->body, "busy");
    }
  }
  EXPECT_EQ(statuses, (std::vector<int>{500, 503, 503}));
  EXPECT_EQ(server_->scripted_left(ServerDouble::kCuesPath), 0u);
  // Other paths keep their defaults meanwhile.
  EXPECT_EQ(client()->Post(ServerDouble::kContainmentPath, {{kToken, token}}, "{}", "application/json")->status, 200);
  server_->set_standing_reply(ServerDouble::kCuesPath, std::nullopt);
  EXPECT_EQ(client()->Post(ServerDouble::kCuesPath, {{kToken, token}}, body, "application/json")->status, 200);
  EXPECT_EQ(server_->received_cues().size(), 1u);
}

TEST(ServerDoubleRestart, RequestSinkSeesRepliesAndARestartKeepsPortAndTokens) {
  struct Seen {
    std::string target;
    int status;
    std::string reply;
  };
  auto mutex = std::make_shared<std::mutex>();
  auto seen = std::make_shared<std::vector<Seen>>();
  ServerDouble::Options options;
  options.cert_file = test_pki().server.cert;
  options.key_file = test_pki().server.key;
  options.ca_file = test_pki().ca_cert;
  options.request_sink = [mutex, seen](const RecordedRequest& request, int status, const std::string& reply) {
    std::lock_guard<std::mutex> lock(*mutex);
    seen->push_back({request.target, status, reply});
  };
  ServerDouble server(std::move(options));
  server.start();
  const std::uint16_t port = server.port();
  auto enrolled = client_for(port, server.ca_file())
                      ->Post(ServerDouble::kAuthorizePath, {{"Server-Token", server.server_token()}}, "{}",
                             "application/json");
  ASSERT_TRUE(enrolled);
  const std::string token = json_loads(enrolled->body).value("apiKey", "");

  server.stop();
  EXPECT_FALSE(client_for(port, server.ca_file())->Get("/anything"));
  server.start();
  EXPECT_EQ(server.port(), port);
  auto after = client_for(port, server.ca_file())
                   ->Post(ServerDouble::kContainmentPath, {{kToken, token}}, "{}", "application/json");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(server.requests().size(), 2u);

  std::lock_guard<std::mutex> lock(*mutex);
  ASSERT_EQ(seen->size(), 2u);
  EXPECT_EQ((*seen)[0].target, ServerDouble::kAuthorizePath);
  EXPECT_EQ((*seen)[0].status, 201);
  EXPECT_EQ((*seen)[0].reply, enrolled->body);
  EXPECT_EQ((*seen)[1].target, ServerDouble::kContainmentPath);
  EXPECT_EQ((*seen)[1].status, 200);
  EXPECT_EQ((*seen)[1].reply, "{}");
}

TEST_F(ServerDoubleTest, ScriptedDelayHoldsTheReply) {
  server_->script("/slow", {200, {}, std::string("late"), "text/plain", std::chrono::milliseconds(1500)});
  auto impatient = client();
  impatient->set_read_timeout(std::chrono::milliseconds(200));
  auto result = impatient->Get("/slow");
  EXPECT_FALSE(result);
  EXPECT_EQ(result.error(), httplib::Error::Read);
}

TEST_F(ServerDoubleTest, RecordsEveryRequest) {
  server_->clear_requests();
  auto result = client()->Post("/api/collection/settings?key=a%2Bb%2Ec", {{"User-Agent", "OWK-Obelon-Agent/4.23.0"},
                                                                         {kToken, "tok"}},
                               "", "application/json");
  ASSERT_TRUE(result);
  client()->Post(ServerDouble::kContainmentPath, {{kToken, "tok"}}, "{\"OWKContained\": false}", "application/json");
  ASSERT_TRUE(server_->wait_for_requests(2));
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/collection/settings?key=a%2Bb%2Ec");
  EXPECT_EQ(requests[0].path, ServerDouble::kSettingsPath);
  EXPECT_EQ(requests[0].header("user-agent"), "OWK-Obelon-Agent/4.23.0");
  EXPECT_EQ(requests[0].header(kToken), "tok");
  EXPECT_EQ(requests[0].header("Content-Length"), "0");
  EXPECT_FALSE(requests[0].header("REMOTE_ADDR"));
  EXPECT_EQ(requests[1].body, "{\"OWKContained\": false}");
  EXPECT_EQ(server_->requests_to(ServerDouble::kContainmentPath).size(), 1u);
  EXPECT_EQ(server_->lines().front(), "Listening on " + server_->host_and_port());
}

TEST(ServerDoubleTls, ClientsTrustOnlyTheRightCertificate) {
  const TestPki& pki = test_pki();
  struct Case {
    const char* name;
    TlsLeafFiles leaf;
    std::string client_host;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"test CA leaf by IP", pki.server, "127.0.0.1", true},
      {"test CA leaf by name", pki.server, "localhost", true},
      {"another CA", pki.other_ca_server, "127.0.0.1", false},
      {"another name", pki.wrong_name_server, "127.0.0.1", false},
      {"expired", pki.expired_server, "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    ServerDouble::Options options;
    options.cert_file = c.leaf.cert;
    options.key_file = c.leaf.key;
    options.ca_file = pki.ca_cert;
    ServerDouble server(std::move(options));
    server.start();
    auto result = client_for(server.port(), pki.ca_cert, c.client_host)->Get("/anything");
    EXPECT_EQ(static_cast<bool>(result), c.trusted) << c.name;
    if (result) EXPECT_EQ(result->status, 404) << c.name;
    else EXPECT_EQ(result.error(), httplib::Error::SSLServerVerification) << c.name;
  }
}

TEST(ServerDoubleTls, RefusesUnusableCertificatesAndStopsTwice) {
  TempDir dir;
  write_file(dir / "junk.pem", "not a certificate");
  ServerDouble::Options options;
  options.cert_file = dir / "junk.pem";
  options.key_file = test_pki().server.key;
  ServerDouble broken(options);
  EXPECT_THROW(broken.start(), std::runtime_error);
  EXPECT_FALSE(broken.running());

  options.cert_file = test_pki().other_ca_server.cert;  // a key of another certificate
  ServerDouble mismatched(options);
  EXPECT_THROW(mismatched.start(), std::runtime_error);

  options.cert_file = test_pki().server.cert;
  ServerDouble good(options);
  good.start();
  EXPECT_TRUE(good.running());
  good.stop();
  good.stop();
  EXPECT_FALSE(good.running());
  EXPECT_EQ(ServerDouble::dev_trust_options("/trust").cert_file, "/trust/leaf-127.0.0.1.pem");
}

// ---- raw peers -------------------------------------------------------------

TEST(RawPeer, ReplyingPeerRecordsTheRequestInWireOrderAndSendsItsBytes) {
  const std::string reply = "HTTP/1.1 299 Odd Reason\r\nZ-Last: 1\r\nA-First: 2\r\nContent-Length: 2\r\n\r\nok";
  ReplyingPeer peer(reply);
  const std::string request =
      "POST /api/x HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: ua\r\nZzz: 1\r\nAaa: 2\r\nContent-Length: 5\r\n\r\nhello";
  int fd = connect_loopback(peer.port());
  ASSERT_GE(fd, 0);
  // In two writes, so the peer must wait for the body.
  ASSERT_EQ(::send(fd, request.data(), request.size() - 3, MSG_NOSIGNAL), static_cast<ssize_t>(request.size() - 3));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(::send(fd, request.data() + request.size() - 3, 3, MSG_NOSIGNAL), 3);
  EXPECT_EQ(read_all(fd), reply);
  ::close(fd);
  ASSERT_TRUE(peer.wait_for_requests(1));
  EXPECT_EQ(peer.requests(), std::vector<std::string>{request});
}

TEST(RawPeer, TlsPeersSeeTheDecryptedRequest) {
  const PeerTls tls{test_pki().server.cert, test_pki().server.key};
  {
    ReplyingPeer peer("HTTP/1.1 418 Teapot\r\nX-Peer: yes\r\nContent-Length: 3\r\nConnection: close\r\n\r\ntea", tls);
    auto result = client_for(peer.port(), test_pki().ca_cert)->Post("/brew", {{"X-Order", "1"}}, "{}", "application/json");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 418);
    EXPECT_EQ(result->body, "tea");
    EXPECT_EQ(result->get_header_value("X-Peer"), "yes");
    ASSERT_TRUE(peer.wait_for_requests(1));
    const std::string seen = peer.requests().at(0);
    EXPECT_TRUE(seen.starts_with("POST /brew HTTP/1.1\r\n")) << seen;
    EXPECT_NE(seen.find("\r\nX-Order: 1\r\n"), std::string::npos) << seen;
    EXPECT_TRUE(seen.ends_with("\r\n\r\n{}")) << seen;
  }
  {
    CloseAfterRequestPeer peer(tls);
    auto result = client_for(peer.port(), test_pki().ca_cert)->Post("/gone", "[1]", "application/json");
    EXPECT_FALSE(result);
    ASSERT_TRUE(peer.wait_for_requests(1));
    EXPECT_TRUE(peer.requests().at(0).ends_with("\r\n\r\n[1]"));
  }
}

TEST(RawPeer, CloseAfterRequestAndSilentPeersNeverAnswer) {
  {
    CloseAfterRequestPeer peer;
    int fd = connect_loopback(peer.port());
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    EXPECT_EQ(read_all(fd), "");  // closed without a byte
    ::close(fd);
    ASSERT_TRUE(peer.wait_for_requests(1));
    EXPECT_EQ(peer.requests().at(0), request);
  }
  {
    SilentPeer peer;
    auto client = client_for(peer.port(), test_pki().ca_cert);
    client->set_connection_timeout(std::chrono::milliseconds(200));  // the handshake waits on this one
    client->set_read_timeout(std::chrono::milliseconds(200));
    auto result = client->Get("/");
    EXPECT_FALSE(result);
    // The TLS hello arrived and went unanswered.
    ASSERT_TRUE(wait_until([&] { return peer.connection_count() == 1 && !peer.requests().at(0).empty(); }));
    // A connection held open while the peer goes away must not hold it up.
    int held = connect_loopback(peer.port());
    ASSERT_GE(held, 0);
    ASSERT_TRUE(wait_until([&] { return peer.connection_count() == 2; }));
    ::close(held);
  }
  SilentPeer idle;  // destroyed while waiting in accept
  EXPECT_GT(idle.port(), 0);
}

// ---- the program -----------------------------------------------------------

// The double as a child process with its standard output on a pipe.
class DoubleProcess {
 public:
  explicit DoubleProcess(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<std::string> all{QOR_SERVER_DOUBLE_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
    if (rc != 0) throw std::runtime_error("cannot start " + all[0]);
  }
  ~DoubleProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }

  // The next complete output line that starts with `prefix` (empty on timeout).
  std::string wait_line(const std::string& prefix, std::chrono::seconds deadline = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      for (std::size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (line.starts_with(prefix)) return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[1024];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return {};
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  std::string rest_of_output() {
    std::string all = buffer_;
    char buf[4096];
    for (ssize_t n; (n = ::read(out_, buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    return all;
  }

  // Exit status after the signal, or -1 when it did not end in time.
  int stop(int signal_number) {
    ::kill(pid_, signal_number);
    int status = 0;
    bool ended = wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!ended) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  int wait_exit() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

TEST(ServerDoubleProgram, ServesUntilSignalled) {
  TempDir dir;
  write_file(dir / "settings.json", "{\"qor.Containment.Enabled\": true}");
  for (int signal_number : {SIGTERM, SIGINT}) {
    DoubleProcess process({"--cert", test_pki().server.cert.string(), "--key", test_pki().server.key.string(),
                           "--server-token", "program-token", "--settings", (dir / "settings.json").string()});
    const std::string listening = process.wait_line("Listening on 127.0.0.1:");
    ASSERT_FALSE(listening.empty());
    const auto port = static_cast<std::uint16_t>(std::stoi(listening.substr(listening.rfind(':') + 1)));

    auto client = client_for(port, test_pki().ca_cert);
    auto enrolled = client->Post(ServerDouble::kAuthorizePath, {{"Server-Token", "program-token"}}, "{}",
                                 "application/json");
    ASSERT_TRUE(enrolled);
    ASSERT_EQ(enrolled->status, 201);
    const std::string token = json_loads(enrolled->body)["apiKey"];
    auto posted = client->Post(ServerDouble::kCuesPath, {{kToken, token}}, cue_body("qor.Program", "p-1"),
                               "application/json");
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->body, "{\"qor.Containment.Enabled\": \"B326B5062B2F0E69046810717534CB09\"}");
    EXPECT_EQ(process.wait_line("Received Cue"), "Received Cue with Facility(qor.Program) and Id(p-1).");
    EXPECT_EQ(process.stop(signal_number), 0) << "signal " << signal_number;
  }
}

TEST(ServerDoubleProgram, DevTrustServesTheDevelopmentLeaf) {
  const std::filesystem::path trust = std::filesystem::path(QOR_BINARY_DIR) / "trust";
  if (!std::filesystem::exists(trust / "leaf-127.0.0.1.pem") || !std::filesystem::exists(trust / "root-ca.pem"))
    GTEST_SKIP() << "no development trust folder in " << trust;
  DoubleProcess process({"--dev-trust", trust.string()});
  const std::string listening = process.wait_line("Listening on 127.0.0.1:");
  ASSERT_FALSE(listening.empty());
  const auto port = static_cast<std::uint16_t>(std::stoi(listening.substr(listening.rfind(':') + 1)));
  // The leaf file carries its intermediate, so the root alone is enough.
  auto result = client_for(port, trust / "root-ca.pem")->Get("/update");
  ASSERT_TRUE(result) << httplib::to_string(result.error());
  EXPECT_EQ(result->status, 404);
  EXPECT_EQ(process.stop(SIGTERM), 0);
}

TEST(ServerDoubleProgram, HelpDocumentsTheDefaultsAndBadArgumentsFail) {
  DoubleProcess help({"--help"});
  EXPECT_EQ(help.wait_exit(), 0);
  const std::string text = help.rest_of_output();
  for (const char* expected : {"--port", "--server-token", "--client-token", "--settings", "--dev-trust", "--cert",
                               "--key", ServerDouble::kDefaultServerToken, ServerDouble::kDefaultPrefilterEtag,
                               "/api/authorize", "/api/collection/v2/data", "/api/collection/settings",
                               "/api/containment", "/api/collection/prefilter", "404", "SIGTERM"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected;

  const std::vector<std::vector<std::string>> bad = {
      {"--bogus"},
      {"--port"},
      {"--port", "70000", "--cert", "c", "--key", "k"},
      {"--cert", test_pki().server.cert.string()},
      {"--settings", "/nonexistent/settings.json", "--cert", "c", "--key", "k"},
  };
  for (const auto& args : bad) {
    DoubleProcess process(args);
    EXPECT_EQ(process.wait_exit(), 2) << args.front();
  }
  DoubleProcess unusable({"--cert", "/nonexistent.pem", "--key", "/nonexistent.key"});
  EXPECT_EQ(unusable.wait_exit(), 1);
}

}  // namespace
}  // namespace qor::test

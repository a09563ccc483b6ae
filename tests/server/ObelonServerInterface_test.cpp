// The server interface above the transport: endpoint table, text forms,
// post-register hook, backlog queue factory, the four request verbs and the
// failure handling of _try_request, all against a recording connection
// factory (no network).
#include "server/qor_ObelonServerInterface.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/qor_InstrumentAbstract.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"
#include "storage/qor_FifoDiskQueue.hpp"
#include "support/qor_fake_core.hpp"
#include "support/qor_test_support.hpp"
#include "support/qor_test_tls.hpp"

namespace {

using qor::HeaderList;
using qor::HttpsFailureKind;
using qor::HttpsTransportError;
using qor::ObelonServerInterface;
using qor::ObelonServerRequest;
using qor::ObelonServerResponse;

const std::string kInterfaceToken(qor::kClientTokenHeaderName);
constexpr const char* kInterfaceUserAgent = "OWK-Obelon-Agent/4.23.0 Test";
constexpr const char* kServerToken = "server-secret-42";
constexpr const char* kClientToken = "client-secret-77";

// Where a recorded connection fails, and with what.
enum class Stage { None, Make, Request, GetResponse, Close };

struct Exchange {
  std::string host;
  int debuglevel = 0;
  std::string method;
  std::string target;
  HeaderList headers;
  std::optional<std::string> body;
  bool closed = false;
};

// Records every connection and answers each with one scripted reply.
class RecordingFactory : public qor::HttpsConnectionFactory {
 public:
  int status = 200;
  std::string reason = "OK";
  std::vector<HeaderList::Entry> reply_headers{{"Content-Type", "application/json"}};
  std::string reply_body = "{}";
  Stage fail_at = Stage::None;
  std::function<void()> raise = [] { throw std::runtime_error("boom"); };

  std::unique_ptr<qor::HttpsConnection> make_connection(const std::string& host) const override;

  std::vector<Exchange> exchanges() const {
    std::lock_guard lock(mutex_);
    std::vector<Exchange> out;
    for (const auto& e : exchanges_) out.push_back(*e);
    return out;
  }

 private:
  friend class RecordingConnection;
  mutable std::mutex mutex_;
  mutable std::vector<std::shared_ptr<Exchange>> exchanges_;
};

class RecordingConnection : public qor::HttpsConnection, public qor::ServerLiveReply {
 public:
  RecordingConnection(const RecordingFactory& factory, std::shared_ptr<Exchange> exchange)
      : factory_(factory), exchange_(std::move(exchange)) {}
  void set_debuglevel(int level) override { exchange_->debuglevel = level; }
  void request(const std::string& method, const std::string& target, const HeaderList& headers,
               const std::optional<std::string>& body) override {
    exchange_->method = method;
    exchange_->target = target;
    exchange_->headers = headers;
    exchange_->body = body;
    if (factory_.fail_at == Stage::Request) factory_.raise();
  }
  qor::ServerLiveReply& getresponse() override {
    if (factory_.fail_at == Stage::GetResponse) factory_.raise();
    return *this;
  }
  void close() override {
    exchange_->closed = true;
    if (factory_.fail_at == Stage::Close) factory_.raise();
  }
  int status() const override { return factory_.status; }
  std::string reason() const override { return factory_.reason; }
  const std::vector<HeaderList::Entry>& header_pairs() const override { return factory_.reply_headers; }
  std::string read_body() override { return factory_.reply_body; }

 private:
  const RecordingFactory& factory_;
  std::shared_ptr<Exchange> exchange_;
};

std::unique_ptr<qor::HttpsConnection> RecordingFactory::make_connection(const std::string& host) const {
  if (fail_at == Stage::Make) raise();
  auto exchange = std::make_shared<Exchange>();
  exchange->host = host;
  {
    std::lock_guard lock(mutex_);
    exchanges_.push_back(exchange);
  }
  return std::make_unique<RecordingConnection>(*this, exchange);
}

class FakeTokenSource : public qor::ClientTokenSource {
 public:
  explicit FakeTokenSource(std::optional<std::string> token) : token(std::move(token)) {}
  std::optional<std::string> get() override {
    ++calls;
    return token;
  }
  std::optional<std::string> token;
  int calls = 0;
};

struct InterfaceFixture {
  explicit InterfaceFixture(std::optional<std::string> client_token = kClientToken, std::string server_token = kServerToken,
                   std::string fqdn = "obelon.example:8443")
      : tokens(std::make_shared<FakeTokenSource>(std::move(client_token))) {
    settings.set("qor.Application.Http.UserAgentString", kInterfaceUserAgent);
    ObelonServerInterface::Seams seams;
    seams.connection_factory = factory;
    seams.client_token_manager_maker = [this](ObelonServerInterface& si, const auto&) {
      authorization_seen_by_maker = si.endpoint("Authorization");
      return tokens;
    };
    server = std::make_shared<ObelonServerInterface>(settings, qor::ServerEnrolment(fqdn, server_token), nullptr, seams);
  }
  qor::ObelonAgentSettings settings;
  std::shared_ptr<RecordingFactory> factory = std::make_shared<RecordingFactory>();
  std::shared_ptr<FakeTokenSource> tokens;
  std::string authorization_seen_by_maker;
  std::shared_ptr<ObelonServerInterface> server;
};

std::vector<HeaderList::Entry> entries(const HeaderList& headers) { return headers.entries(); }

// ---- declarations and frame ------------------------------------------------------

TEST(ServerEndpoints, EveryRowBecomesAnAbsoluteUrlInTableOrder) {
  InterfaceFixture f(kClientToken, kServerToken, "obelon.example:8443");
  const auto& endpoints = f.server->endpoints;
  ASSERT_EQ(endpoints.size(), 15u);
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    EXPECT_EQ(endpoints[i].first, qor::SERVER_ENDPOINTS[i].first);
    EXPECT_EQ(endpoints[i].second, "https://obelon.example:8443" + std::string(qor::SERVER_ENDPOINTS[i].second));
  }
  EXPECT_EQ(endpoints.front().first, "AlienvaultIpRep");
  EXPECT_EQ(f.server->endpoint("Update"), "https://obelon.example:8443/update");
  EXPECT_EQ(f.server->endpoint("ScanningRuleSet"), "https://obelon.example:8443/api/scanning/rule_sets/{set_id}");
  EXPECT_EQ(f.server->endpoint("ScanningInstanceStatus"),
            "https://obelon.example:8443/api/scanning/{instance_id}/status");
  EXPECT_THROW(f.server->endpoint("Nope"), qor::KeyError);
  // The token source is made after the endpoints exist.
  EXPECT_EQ(f.authorization_seen_by_maker, "https://obelon.example:8443/api/authorize");
}

TEST(ServerEndpoints, HostNameIsNotNormalised) {
  InterfaceFixture f(kClientToken, kServerToken, "obelon.example/");
  EXPECT_EQ(f.server->endpoint("Cues"), "https://obelon.example//api/collection/v2/data");
}

TEST(ServerDeclarations, TokenFailuresCarryNoMessage) {
  EXPECT_STREQ(qor::ClientTokenIsNone().what(), "");
  EXPECT_STREQ(qor::ServerTokenIsNone().what(), "");
  EXPECT_EQ(qor::ClientTokenIsNone().type_name(), "ClientTokenIsNone");
}

TEST(ServerDeclarations, SettingsChangeCueIsACueOfItsOwnKind) {
  const qor::SettingsChangeCueSchema change("qor.Containment.Enabled", 2, true);
  const qor::CueSchema& cue = change;
  EXPECT_EQ(cue.class_name(), "SettingsChangeCueSchema");
  EXPECT_EQ(cue.module_name(), "qor_ObelonServerInterface");
  EXPECT_NE(cue.as_json().find("\"facility\": \"qor.Containment.Enabled\""), std::string::npos);
}

TEST(ServerInterfaceText, FormatLetters) {
  InterfaceFixture f;
  const struct {
    const char* spec;
    const char* text;
  } cases[] = {{"r", "ObelonServerInterface[HttpTimeout:30.000000]"},
               {"v", "ObelonServerInterface[HttpTimeout:30.000000]"},
               {"s", "ObelonServerInterface"},
               {"", "ObelonServerInterface"}};
  for (const auto& c : cases) EXPECT_EQ(f.server->format(c.spec), c.text) << c.spec;
  EXPECT_EQ(f.server->py_repr(), "ObelonServerInterface[HttpTimeout:30.000000]");
  EXPECT_EQ(f.server->py_str(), "ObelonServerInterface");
  EXPECT_THROW(f.server->format("x"), qor::ValueError);
  EXPECT_EQ(f.server->identification(), "ObelonServerInterface");
}

TEST(ServerInterfaceText, FractionalTimeout) {
  qor::ObelonAgentSettings settings;
  settings.set("qor.Application.Http.UserAgentString", kInterfaceUserAgent);
  settings.set("qor.Application.Http.TimeoutSeconds", 2.5);
  ObelonServerInterface::Seams seams;
  seams.connection_factory = std::make_shared<RecordingFactory>();
  ObelonServerInterface server(settings, qor::ServerEnrolment("h", "t"), nullptr, seams);
  EXPECT_EQ(server.py_repr(), "ObelonServerInterface[HttpTimeout:2.500000]");
}

TEST(ServerInterfaceFrame, DefaultFactoryBindsTimeoutAndTlsContextAtConstruction) {
  qor::test::ScopedEnv no_root("QOR_HOST_ROOT", std::nullopt);
  qor::ObelonAgentSettings settings;
  settings.set("qor.Application.Http.UserAgentString", kInterfaceUserAgent);
  settings.set("qor.Application.Ssl.Certs.Path", qor::test::test_pki().ca_cert.string());
  settings.set("qor.Application.Http.TimeoutSeconds", 7);
  ObelonServerInterface server(settings, qor::ServerEnrolment("h", "t"), nullptr);
  settings.set("qor.Application.Http.TimeoutSeconds", 99);
  auto curl = std::dynamic_pointer_cast<const qor::CurlHttpsConnectionFactory>(server._generate_connection);
  ASSERT_TRUE(curl);
  EXPECT_EQ(curl->options().timeout_seconds, 7.0);
  EXPECT_EQ(curl->options().tls_context, settings.get_ssl_context());
  EXPECT_EQ(server._http_timeout, qor::Json(7));
  EXPECT_EQ(server.py_repr(), "ObelonServerInterface[HttpTimeout:7.000000]");
}

TEST(ServerInterfaceFrame, MissingCaFileFailsConstruction) {
  qor::test::TempDir dir;
  qor::test::ScopedEnv no_root("QOR_HOST_ROOT", std::nullopt);
  qor::ObelonAgentSettings settings;
  settings.set("qor.Application.Http.UserAgentString", kInterfaceUserAgent);
  settings.set("qor.Application.Ssl.Certs.Path", (dir / "absent.pem").string());
  EXPECT_ANY_THROW(ObelonServerInterface(settings, qor::ServerEnrolment("h", "t"), nullptr));
}

TEST(ServerInterfaceFrame, BacklogQueueIsMadeAnewFromTheSettingsAtEveryCall) {
  qor::test::TempDir dir;
  InterfaceFixture f;
  f.settings.set("qor.Application.Cues.Queue.Path", (dir / "Cues").string());
  f.settings.set("qor.Application.Cues.Queue.MaxCount", 7);
  auto first = f.server->_init_byte_cue_deep_queue();
  auto second = f.server->_init_byte_cue_deep_queue();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(first->path(), second->path());
  EXPECT_EQ(first->max_count(), 7);
  EXPECT_EQ(first->chunksize(), 130);
  EXPECT_EQ(first->max_bytes(), 500000000);
  EXPECT_FALSE(f.server->_byte_cue_deep_queue);
  f.settings.set("qor.Application.Cues.Queue.Path", (dir / "Other").string());
  EXPECT_EQ(f.server->_init_byte_cue_deep_queue()->path(), (dir / "Other").string());
}

// ---- post-register hook ---------------------------------------------------------

class FakeCueSender : public qor::InstrumentAbstract, public qor::ServerCueSenderKind, public qor::WantsServerInterface {
 public:
  QOR_CLASS_NAME(FakeCueSender)
  void queue_cue(std::shared_ptr<const qor::CueSchema>) override {}
};
class FakeHeartbeat : public qor::InstrumentAbstract, public qor::ServerHeartbeatKind {
 public:
  QOR_CLASS_NAME(FakeHeartbeat)
  void defib() override {}
  void set_temp_timeout(double) override {}
};
class FakeWanting : public qor::InstrumentAbstract, public qor::WantsServerInterface {
 public:
  QOR_CLASS_NAME(FakeWanting)
};
class FakePlain : public qor::InstrumentAbstract {
 public:
  QOR_CLASS_NAME(FakePlain)
};

TEST(ServerInterfaceHook, KeepsHeartbeatAndCueSenderAndGivesItselfToWhoWantsIt) {
  InterfaceFixture f;
  EXPECT_EQ(f.server->heart.load().lock(), nullptr);
  EXPECT_EQ(f.server->_cue_sender.load().lock(), nullptr);

  auto sender = std::make_shared<FakeCueSender>();
  auto beat = std::make_shared<FakeHeartbeat>();
  auto wanting = std::make_shared<FakeWanting>();
  auto plain = std::make_shared<FakePlain>();
  for (qor::InstrumentAbstract* i : {static_cast<qor::InstrumentAbstract*>(sender.get()),
                                     static_cast<qor::InstrumentAbstract*>(beat.get()),
                                     static_cast<qor::InstrumentAbstract*>(wanting.get()),
                                     static_cast<qor::InstrumentAbstract*>(plain.get())}) {
    f.server->post_register_hook(*i);
  }
  EXPECT_EQ(f.server->_cue_sender.load().lock().get(), static_cast<qor::ServerCueSenderKind*>(sender.get()));
  EXPECT_EQ(sender->server_interface, f.server);
  EXPECT_EQ(f.server->heart.load().lock().get(), static_cast<qor::ServerHeartbeatKind*>(beat.get()));
  EXPECT_EQ(wanting->server_interface, f.server);

  // A later instrument of a kept kind replaces the earlier one.
  auto later = std::make_shared<FakeHeartbeat>();
  f.server->post_register_hook(*later);
  EXPECT_EQ(f.server->heart.load().lock().get(), static_cast<qor::ServerHeartbeatKind*>(later.get()));
  // Kept weakly: the instruments own the interface, not the other way round.
  later.reset();
  EXPECT_EQ(f.server->heart.load().lock(), nullptr);
}

// ---- request verbs ----------------------------------------------------------------

struct VerbCase {
  const char* name;
  std::function<ObelonServerResponse(ObelonServerInterface&)> call;
  const char* method;
  std::vector<HeaderList::Entry> headers;
  std::optional<std::string> body;
};

TEST(RequestVerbs, HeaderListsOrderAndBodies) {
  const std::string body57(57, 'x');
  const std::string utf8 = "{\"data\": \"\xc3\xa9\xc3\xa9\"}";  // 14 characters, 16 bytes
  const std::vector<VerbCase> cases = {
      {"server-token post",
       [](ObelonServerInterface& s) { return s.post_request_with_server_token("obelon.example:8443", "/api/authorize", true, false, "{}"); },
       "POST",
       {{"User-Agent", kInterfaceUserAgent}, {"Server-Token", kServerToken}, {"Content-Length", "2"}, {"Content-Type", "application/json"}},
       "{}"},
      {"client-token get",
       [](ObelonServerInterface& s) { return s.get_request_with_client_token("obelon.example:8443", "/api/collection/settings?key=a", true, false); },
       "GET",
       {{"User-Agent", kInterfaceUserAgent}, {kInterfaceToken, kClientToken}},
       std::nullopt},
      {"client-token get with an empty add_headers",
       [](ObelonServerInterface& s) { return s.get_request_with_client_token("obelon.example:8443", "/x", true, false, nullptr, HeaderList{}); },
       "GET",
       {{"User-Agent", kInterfaceUserAgent}, {kInterfaceToken, kClientToken}},
       std::nullopt},
      {"extra header between User-Agent and the token",
       [](ObelonServerInterface& s) {
         return s.get_request_with_client_token("obelon.example:8443", "/x", true, false, nullptr, HeaderList{{"If-None-Match", "\"e1\""}});
       },
       "GET",
       {{"User-Agent", kInterfaceUserAgent}, {"If-None-Match", "\"e1\""}, {kInterfaceToken, kClientToken}},
       std::nullopt},
      {"extra User-Agent replaces the base value in place",
       [](ObelonServerInterface& s) {
         return s.get_request_with_client_token("obelon.example:8443", "/x", true, false, nullptr,
                                                HeaderList{{"Accept", "application/json"}, {"User-Agent", "Other/1"}});
       },
       "GET",
       {{"User-Agent", "Other/1"}, {"Accept", "application/json"}, {kInterfaceToken, kClientToken}},
       std::nullopt},
      {"an extra token header keeps its place and gets the real token",
       [](ObelonServerInterface& s) {
         return s.get_request_with_client_token("obelon.example:8443", "/x", true, false, nullptr,
                                                HeaderList{{kInterfaceToken, "forged"}, {"If-None-Match", "e"}});
       },
       "GET",
       {{"User-Agent", kInterfaceUserAgent}, {kInterfaceToken, kClientToken}, {"If-None-Match", "e"}},
       std::nullopt},
      {"client-token post counts bytes",
       [&](ObelonServerInterface& s) { return s.post_request_with_client_token("obelon.example:8443", "/api/collection/v2/data", true, true, body57); },
       "POST",
       {{"User-Agent", kInterfaceUserAgent}, {kInterfaceToken, kClientToken}, {"Content-Length", "57"}, {"Content-Type", "application/json"}},
       body57},
      {"non-ASCII body counts bytes, not characters",
       [&](ObelonServerInterface& s) { return s.post_request_with_client_token("obelon.example:8443", "/c", true, false, utf8); },
       "POST",
       {{"User-Agent", kInterfaceUserAgent}, {kInterfaceToken, kClientToken}, {"Content-Length", "16"}, {"Content-Type", "application/json"}},
       utf8},
      {"empty body",
       [](ObelonServerInterface& s) { return s.post_request_with_client_token("obelon.example:8443", "/c", true, false, ""); },
       "POST",
       {{"User-Agent", kInterfaceUserAgent}, {kInterfaceToken, kClientToken}, {"Content-Length", "0"}, {"Content-Type", "application/json"}},
       std::string()},
      {"both tokens, client first",
       [](ObelonServerInterface& s) {
         return s.get_request_with_client_and_server_tokens("obelon.example:8443", "/x", true, false, nullptr, HeaderList{{"Accept", "*/*"}});
       },
       "GET",
       {{"User-Agent", kInterfaceUserAgent}, {"Accept", "*/*"}, {kInterfaceToken, kClientToken}, {"Server-Token", kServerToken}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InterfaceFixture f;
    const ObelonServerResponse response = c.call(*f.server);
    const auto exchanges = f.factory->exchanges();
    ASSERT_EQ(exchanges.size(), 1u);
    const Exchange& e = exchanges.front();
    EXPECT_EQ(e.host, "obelon.example:8443");
    EXPECT_EQ(e.method, c.method);
    EXPECT_EQ(entries(e.headers), c.headers);
    EXPECT_EQ(e.body, c.body);
    EXPECT_TRUE(e.closed);
    // The record the verb built travels with the reply.
    EXPECT_EQ(response.response_status, 200);
    EXPECT_EQ(response.request_method, c.method);
    EXPECT_EQ(entries(response.request_headers), c.headers);
    EXPECT_EQ(response.request_body, c.body);
    EXPECT_EQ(response.url, e.target);
    // The base headers stay as they were for the next request.
    EXPECT_EQ(entries(f.server->_http_header_dict), (std::vector<HeaderList::Entry>{{"User-Agent", kInterfaceUserAgent}}));
  }
}

TEST(RequestVerbs, DebugFlagAndHandlerReachTheExchange) {
  InterfaceFixture f;
  int handled = 0;
  const qor::ServerResponseHandler handler = [&](const ObelonServerRequest& request, qor::ServerLiveReply& reply) {
    ++handled;
    return ObelonServerResponse::from_request_data(request, reply.status(), "mine", HeaderList{}, std::string("stored"));
  };
  const auto response = f.server->get_request_with_client_token("h:1", "/update", true, true, handler);
  f.server->get_request_with_client_token("h:1", "/update", true, false);
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(response.response_reason, "mine");
  EXPECT_EQ(response.response_body, "stored");
  const auto exchanges = f.factory->exchanges();
  ASSERT_EQ(exchanges.size(), 2u);
  EXPECT_EQ(exchanges[0].debuglevel, 1);
  EXPECT_EQ(exchanges[1].debuglevel, 0);
}

TEST(RequestVerbs, MissingTokensRaiseBeforeAnyConnection) {
  const struct {
    const char* name;
    std::optional<std::string> client;
    const char* server;
    std::function<void(ObelonServerInterface&)> call;
    bool client_missing;  // which failure: ClientTokenIsNone, else ServerTokenIsNone
    int token_asks;
  } cases[] = {
      {"client get, no client token", std::nullopt, kServerToken,
       [](ObelonServerInterface& s) { s.get_request_with_client_token("h", "/x", true, false); }, true, 1},
      {"client get, empty client token", std::string(), kServerToken,
       [](ObelonServerInterface& s) { s.get_request_with_client_token("h", "/x", true, false); }, true, 1},
      {"client post, no client token", std::nullopt, kServerToken,
       [](ObelonServerInterface& s) { s.post_request_with_client_token("h", "/x", true, false, "{}"); }, true, 1},
      {"both-token get, no client token", std::nullopt, kServerToken,
       [](ObelonServerInterface& s) { s.get_request_with_client_and_server_tokens("h", "/x", true, false); }, true, 1},
      {"both-token get, both missing: the client token is asked first", std::nullopt, "",
       [](ObelonServerInterface& s) { s.get_request_with_client_and_server_tokens("h", "/x", true, false); }, true, 1},
      {"both-token get, no server token", kClientToken, "",
       [](ObelonServerInterface& s) { s.get_request_with_client_and_server_tokens("h", "/x", true, false); }, false, 1},
      {"server post, no server token", kClientToken, "",
       [](ObelonServerInterface& s) { s.post_request_with_server_token("h", "/x", true, false, "{}"); }, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InterfaceFixture f(c.client, c.server);
    if (c.client_missing) {
      EXPECT_THROW(c.call(*f.server), qor::ClientTokenIsNone);
    } else {
      EXPECT_THROW(c.call(*f.server), qor::ServerTokenIsNone);
    }
    EXPECT_TRUE(f.factory->exchanges().empty());
    EXPECT_EQ(f.tokens->calls, c.token_asks);
  }
}

TEST(RequestVerbs, ServerTokenPostNeverAsksForTheClientToken) {
  InterfaceFixture f(std::nullopt);
  EXPECT_EQ(f.server->post_request_with_server_token("h", "/api/authorize", true, false, "{}").response_status, 200);
  EXPECT_EQ(f.tokens->calls, 0);
}

TEST(RequestVerbs, NoTokenSourceMeansNoClientToken) {
  qor::ObelonAgentSettings settings;
  settings.set("qor.Application.Http.UserAgentString", kInterfaceUserAgent);
  ObelonServerInterface::Seams seams;
  auto factory = std::make_shared<RecordingFactory>();
  seams.connection_factory = factory;
  ObelonServerInterface server(settings, qor::ServerEnrolment("h", "t"), nullptr, seams);
  EXPECT_THROW(server.get_request_with_client_token("h", "/x", true, false), qor::ClientTokenIsNone);
  EXPECT_TRUE(factory->exchanges().empty());
}

TEST(RequestVerbs, HeaderHelpersNeedNoInterface) {
  HeaderList headers{{"User-Agent", "u"}};
  HeaderList& same = ObelonServerInterface::_apply_content_type_json_header(
      ObelonServerInterface::_apply_content_length_header(headers, "12345"));
  EXPECT_EQ(&same, &headers);
  EXPECT_EQ(entries(headers), (std::vector<HeaderList::Entry>{
                                  {"User-Agent", "u"}, {"Content-Length", "5"}, {"Content-Type", "application/json"}}));
}

// ---- _try_request ------------------------------------------------------------------

ObelonServerRequest prefilter_request() {
  return ObelonServerRequest("obelon.example", "/api/collection/prefilter", true, false, "GET",
                             HeaderList{{"User-Agent", kInterfaceUserAgent}, {kInterfaceToken, kClientToken}}, std::nullopt);
}

TEST(TryRequest, RefusalsComeBeforeAnyConnectionAndLogNothing) {
  InterfaceFixture f;
  qor::test::LogCapture logs;
  ObelonServerRequest insecure = prefilter_request();
  insecure.secure = false;
  ObelonServerRequest hostless = prefilter_request();
  hostless.host = "";
  try {
    f.server->_try_request(insecure);
    FAIL() << "no refusal";
  } catch (const qor::ValueError& e) {
    EXPECT_STREQ(e.what(), "insecure connections prohibited");
  }
  try {
    f.server->_try_request(hostless);
    FAIL() << "no refusal";
  } catch (const qor::ValueError& e) {
    EXPECT_STREQ(e.what(), "host must not be None");
  }
  EXPECT_TRUE(f.factory->exchanges().empty());
  EXPECT_TRUE(logs.messages().empty());
}

TEST(TryRequest, EveryFailureGivesTheStatusZeroReplyAndOneDebugLine) {
  const std::string prefix =
      "TryRequest with Url(/api/collection/prefilter) and Secure(True) for ObelonServerInterface ";
  const std::string suffix = " with Step(GetResponse).";
  auto transport = [](HttpsFailureKind kind, std::string text) {
    return [kind, text] { throw HttpsTransportError(kind, text); };
  };
  const struct {
    const char* name;
    Stage stage;
    std::function<void()> raise;
    std::string stage_text;
  } cases[] = {
      {"tls", Stage::GetResponse, transport(HttpsFailureKind::Tls, "certificate verify failed in SSL routines"),
       "resulted in an SslError(certificate verify failed in SSL routines)"},
      {"url", Stage::Request, transport(HttpsFailureKind::Url, "bad"), "resulted in an UrlError(bad)"},
      {"refused", Stage::GetResponse,
       transport(HttpsFailureKind::ConnectionRefused, "[Errno 111] Connection refused"),
       "resulted in an ConnectionRefusedError([Errno 111] Connection refused)"},
      {"reset", Stage::GetResponse, transport(HttpsFailureKind::Connection, "[Errno 104] Connection reset by peer"),
       "resulted in an ConnectionError([Errno 104] Connection reset by peer)"},
      {"resolution", Stage::GetResponse,
       transport(HttpsFailureKind::NameResolution, "[Errno -2] Name or service not known"),
       "resulted in an GetAddrInfoError([Errno -2] Name or service not known)"},
      {"timeout", Stage::GetResponse, transport(HttpsFailureKind::Timeout, "timed out"),
       "resulted in an ConnectionTimeoutError"},
      {"bad port", Stage::Make, [] { throw qor::ValueError("nonnumeric port: 'x'"); },
       "resulted in an UnexpectedException(nonnumeric port: 'x')"},
      {"failure while closing", Stage::Close, [] { throw std::runtime_error("close failed 100%"); },
       "resulted in an UnexpectedException(close failed 100%)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InterfaceFixture f;
    f.factory->fail_at = c.stage;
    f.factory->raise = c.raise;
    qor::test::LogCapture logs;
    const ObelonServerRequest request = prefilter_request();
    const ObelonServerResponse response = f.server->_try_request(request);
    EXPECT_EQ(response.response_status, 0);
    EXPECT_EQ(response.response_reason, "");
    EXPECT_TRUE(response.response_headers.empty());
    EXPECT_EQ(response.response_body, std::nullopt);
    EXPECT_EQ(response.host, request.host);
    EXPECT_EQ(response.url, request.url);
    EXPECT_EQ(entries(response.request_headers), entries(request.request_headers));
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].name, "ObelonServerInterface");
    EXPECT_EQ(records[0].levelno, qor::DEBUG);
    EXPECT_EQ(records[0].message, prefix + c.stage_text + suffix);
  }
}

TEST(TryRequest, FailingHandlerIsUnexpectedEvenThoughTheServerReplied) {
  InterfaceFixture f;
  qor::test::LogCapture logs;
  const auto response = f.server->_try_request(
      prefilter_request(), [](const ObelonServerRequest&, qor::ServerLiveReply&) -> ObelonServerResponse {
        throw qor::OSError("[Errno 28] No space left on device");
      });
  EXPECT_EQ(response.response_status, 0);
  EXPECT_EQ(logs.count_containing("resulted in an UnexpectedException([Errno 28] No space left on device)"), 1u);
}

TEST(TryRequest, AnyStatusIsACompletedExchange) {
  for (int status : {201, 304, 404, 500}) {
    SCOPED_TRACE(status);
    InterfaceFixture f;
    f.factory->status = status;
    qor::test::LogCapture logs;
    const auto response = f.server->_try_request(prefilter_request());
    EXPECT_EQ(response.response_status, status);
    EXPECT_TRUE(logs.messages().empty());  // only failures are logged
  }
}

}  // namespace

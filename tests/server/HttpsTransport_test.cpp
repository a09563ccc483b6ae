// The libcurl transport under the server interface, against real loopback
// peers: the management-server double for completed exchanges, raw TCP/TLS
// peers for the wire order and the misbehaving servers, and an injected
// resolver for host names (no query leaves the machine).
#include "server/qor_HttpsTransport.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <iostream>
#include <thread>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/qor_StopRequest.hpp"
#include "qor_ServerDouble.hpp"
#include "server/qor_ObelonServerInterface.hpp"
#include "server/qor_urltools.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"
#include "storage/qor_Exporter.hpp"
#include "support/qor_fake_core.hpp"
#include "support/qor_fake_platform.hpp"
#include "support/qor_raw_peers.hpp"
#include "support/qor_test_support.hpp"
#include "support/qor_test_tls.hpp"

namespace {

using qor::HeaderList;
using qor::ObelonServerInterface;
using qor::ObelonServerRequest;
using qor::ObelonServerResponse;
using qor::test::ServerDouble;

constexpr const char* kUserAgent = "OWK-Obelon-Agent/4.23.0 Transport-Test";
const std::string kToken(qor::kClientTokenHeaderName);

ServerDouble::Options double_options(const qor::test::TlsLeafFiles& leaf) {
  ServerDouble::Options options;
  options.cert_file = leaf.cert;
  options.key_file = leaf.key;
  options.ca_file = qor::test::test_pki().ca_cert;
  return options;
}

// A client whose trust is the test CA; the factory is the real libcurl one
// unless a test gives its own.
struct Client {
  explicit Client(std::string fqdn, double timeout = 30.0,
                  std::shared_ptr<const qor::HttpsConnectionFactory> factory = nullptr,
                  std::optional<std::filesystem::path> export_dir = std::nullopt,
                  std::optional<std::filesystem::path> ca_file = std::nullopt) {
    settings.set("qor.Application.Http.UserAgentString", kUserAgent);
    if (export_dir) {
      settings.set("qor.Exporting.Enabled", true);
      settings.set("qor.Exporting.Path", export_dir->string());
      exporter = std::make_unique<qor::Exporter>(settings);
    }
    settings.set("qor.Application.Ssl.Certs.Path", ca_file.value_or(qor::test::test_pki().ca_cert).string());
    settings.set("qor.Application.Http.TimeoutSeconds", timeout);
    ObelonServerInterface::Seams seams;
    seams.connection_factory = std::move(factory);
    seams.client_token_manager_maker = [this](ObelonServerInterface&, const auto&) { return tokens; };
    server = std::make_shared<ObelonServerInterface>(settings, qor::ServerEnrolment(std::move(fqdn), token_text),
                                                     exporter.get(), seams);
  }

  // The endpoint's fullhost and fullpath, as every sender passes them.
  std::pair<std::string, std::string> target(const char* name) const {
    const auto url = qor::url_from_str(server->endpoint(name));
    return {url->fullhost(), url->fullpath()};
  }

  ObelonServerResponse enrol(bool debug = false) {
    const auto [host, path] = target("Authorization");
    return server->post_request_with_server_token(host, path, true, debug, "{\"fqdn\": null}");
  }
  ObelonServerResponse post_cue(const std::string& body, bool debug = false) {
    const auto [host, path] = target("Cues");
    return server->post_request_with_client_token(host, path, true, debug, body);
  }

  struct Tokens : qor::ClientTokenSource {
    std::optional<std::string> get() override { return token; }
    std::optional<std::string> token;
  };
  std::string token_text = ServerDouble::kDefaultServerToken;
  qor::ObelonAgentSettings settings;
  std::unique_ptr<qor::Exporter> exporter;
  std::shared_ptr<Tokens> tokens = std::make_shared<Tokens>();
  std::shared_ptr<ObelonServerInterface> server;
};

std::string cue_body() {
  return "[{\"id\": \"5b3c1f4e-0000-4000-8000-000000000001\", \"timestamp\": \"2026-12-16T10:00:00+00:00\", "
         "\"data\": {\"pid\": 1}, \"version\": 1, \"facility\": \"qor.Test\"}]";
}

// The one "TryRequest ..." failure line of the capture, or "".
std::string failure_line(const qor::test::LogCapture& logs) {
  std::string found;
  for (const auto& m : logs.messages())
    if (m.starts_with("TryRequest with")) found = m;
  return found;
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    double_ = std::make_unique<ServerDouble>(double_options(qor::test::test_pki().server));
    double_->start();
  }
  qor::test::ScopedEnv no_root_{"QOR_HOST_ROOT", std::nullopt};
  qor::test::ScopedEnv no_proxy_{"https_proxy", "http://127.0.0.1:9"};  // must be ignored
  std::unique_ptr<ServerDouble> double_;
};

// ---- completed exchanges ---------------------------------------------------------

TEST_F(TransportTest, EnrolmentAndCuePostCompleteWithThePortKept) {
  Client client(double_->host_and_port());
  const ObelonServerResponse enrolment = client.enrol();
  ASSERT_EQ(enrolment.response_status, 201) << enrolment.text_form();
  EXPECT_EQ(enrolment.response_reason, "Created");
  EXPECT_EQ(enrolment.host, double_->host_and_port());
  const auto issued = double_->issued_tokens();
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_NE(enrolment.response_body->find(issued[0]), std::string::npos);

  client.tokens->token = issued[0];
  const ObelonServerResponse post = client.post_cue(cue_body());
  EXPECT_EQ(post.response_status, 200);
  EXPECT_EQ(post.response_reason, "OK");
  EXPECT_TRUE(post.response_body.has_value());
  ASSERT_EQ(double_->received_cues().size(), 1u);

  const auto requests = double_->requests_to(ServerDouble::kCuesPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Host"), double_->host_and_port());
  EXPECT_EQ(requests[0].header(kToken), issued[0]);
  EXPECT_EQ(requests[0].header("Content-Length"), std::to_string(cue_body().size()));
  EXPECT_EQ(requests[0].header("Accept"), std::nullopt);
  EXPECT_EQ(requests[0].header("Expect"), std::nullopt);
  EXPECT_EQ(requests[0].body, cue_body());
}

TEST_F(TransportTest, CompletedExchangesOfAnyStatusAreExportedFailedOnesNot) {
  qor::test::TempDir dir;
  Client client(double_->host_and_port(), 30.0, nullptr, dir.path());
  client.tokens->token = "client-secret-77";
  double_->add_client_token("client-secret-77");
  qor::test::ScriptedReply failure;
  failure.status = 500;
  failure.body = "{\"error\": \"server side\"}";
  double_->script(ServerDouble::kCuesPath, failure);
  qor::test::LogCapture logs;

  const auto server_error = client.post_cue(cue_body());
  EXPECT_EQ(server_error.response_status, 500);
  EXPECT_EQ(server_error.response_reason, "Internal Server Error");
  EXPECT_EQ(server_error.response_body, std::nullopt);

  const auto [host, path] = client.target("Update");
  const auto missing = client.server->get_request_with_client_token(host, path, true, false);
  EXPECT_EQ(missing.response_status, 404);
  EXPECT_EQ(missing.response_body, std::nullopt);
  EXPECT_FALSE(missing.response_headers.empty());
  EXPECT_EQ(failure_line(logs), "");

  // A handler that fails after the reply, and a refused connection: status 0, not exported.
  const auto failed = client.server->get_request_with_client_token(
      host, path, true, false, [](const ObelonServerRequest&, qor::ServerLiveReply&) -> ObelonServerResponse {
        throw std::runtime_error("handler failed");
      });
  EXPECT_EQ(failed.response_status, 0);
  const qor::test::ReservedPort refused;  // held, never listening: connections are refused
  const std::string refused_host = "127.0.0.1:" + std::to_string(refused.port());
  EXPECT_EQ(client.server->get_request_with_client_token(refused_host, path, true, false).response_status, 0);

  const std::string exported = qor::test::read_file(dir / "obelon_server_responses.log");
  EXPECT_EQ(exported, server_error.text_form() + "\n\n" + missing.text_form() + "\n\n");
  EXPECT_NE(exported.find("response_status=500"), std::string::npos);
  EXPECT_EQ(exported.find("client-secret-77"), std::string::npos);
}

TEST_F(TransportTest, NoExporterExportsNothing) {
  qor::test::TempDir dir;
  Client client(double_->host_and_port());
  client.settings.set("qor.Exporting.Enabled", true);
  client.settings.set("qor.Exporting.Path", dir.path().string());
  EXPECT_EQ(client.enrol().response_status, 201);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(TransportTest, HandlerStreamsTheBodyToAFile) {
  qor::test::TempDir dir;
  Client client(double_->host_and_port());
  client.tokens->token = "t";
  double_->add_client_token("t");
  qor::test::ScriptedReply archive;
  archive.status = 200;
  archive.content_type = "application/zip";
  archive.body = std::string(300000, 'z');
  double_->script("/update", archive);

  const auto file = dir / "update.zip";
  const auto [host, path] = client.target("Update");
  const auto response = client.server->get_request_with_client_token(
      host, path, true, false, [&](const ObelonServerRequest& request, qor::ServerLiveReply& reply) {
        std::ofstream out(file, std::ios::binary);
        reply.read_body_into([&](std::string_view piece) { out.write(piece.data(), static_cast<std::streamsize>(piece.size())); });
        return ObelonServerResponse::from_request_data(request, reply.status(), reply.reason(),
                                                       HeaderList::from_pairs(reply.header_pairs()), file.string());
      });
  ASSERT_EQ(response.response_status, 200);
  EXPECT_EQ(response.response_body, file.string());
  EXPECT_EQ(std::filesystem::file_size(file), 300000u);
}

TEST_F(TransportTest, LargerBodyThanTheCapIsAFailureNotMemory) {
  qor::CurlHttpsOptions options;
  options.tls_context = std::make_shared<const qor::TlsClientContext>(true, qor::test::test_pki().ca_cert.string());
  options.max_body_bytes = 4096;
  Client client(double_->host_and_port(), 30.0, std::make_shared<const qor::CurlHttpsConnectionFactory>(options));
  client.tokens->token = "t";
  double_->add_client_token("t");
  qor::test::ScriptedReply big;
  big.body = std::string(4097, 'b');
  double_->script("/update", big);
  qor::test::ScriptedReply fits;
  fits.body = std::string(4096, 'f');
  double_->script("/update", fits);
  qor::test::LogCapture logs;

  const auto [host, path] = client.target("Update");
  EXPECT_EQ(client.server->get_request_with_client_token(host, path, true, false).response_status, 0);
  EXPECT_NE(failure_line(logs).find("resulted in an UnexpectedException(the reply body exceeds 4096 bytes)"),
            std::string::npos);
  EXPECT_EQ(client.server->get_request_with_client_token(host, path, true, false).response_body, std::string(4096, 'f'));
}

TEST_F(TransportTest, TraceIsOnForTheFlaggedExchangeOnlyAndShowsNoSecret) {
  Client client(double_->host_and_port());
  qor::test::LogCapture logs;
  const auto enrolment = client.enrol(/*debug=*/true);
  ASSERT_EQ(enrolment.response_status, 201);
  const std::string issued = double_->issued_tokens().at(0);
  client.tokens->token = issued;
  EXPECT_EQ(client.post_cue(cue_body(), /*debug=*/true).response_status, 200);

  std::size_t trace_lines = 0;
  for (const auto& record : logs.records()) {
    if (record.name == "qor_HttpsTransport") ++trace_lines;
    EXPECT_EQ(record.message.find(ServerDouble::kDefaultServerToken), std::string::npos) << record.message;
    EXPECT_EQ(record.message.find(issued), std::string::npos) << record.message;
  }
  EXPECT_GT(trace_lines, 0u);
  EXPECT_GE(logs.count_containing("Server-Token: ********"), 1u);
  EXPECT_GE(logs.count_containing(kToken + ": ********"), 1u);
  EXPECT_GE(logs.count_containing("reply: 'HTTP/1.1 201 Created"), 1u);
  // Neither token shows in the records' text forms either.
  EXPECT_EQ(enrolment.text_form().find(issued), std::string::npos);
  EXPECT_EQ(enrolment.text_form().find(ServerDouble::kDefaultServerToken), std::string::npos);

  logs.clear();
  EXPECT_EQ(client.post_cue(cue_body(), /*debug=*/false).response_status, 200);
  for (const auto& record : logs.records()) EXPECT_NE(record.name, "qor_HttpsTransport") << record.message;
}

TEST_F(TransportTest, HostNamesGoThroughTheInjectedResolver) {
  qor::test::ScopedFakePlatform platform;
  platform.resolver->set_entry("localhost", qor::HostEntry{"localhost", {}, {"127.0.0.1"}});
  qor::test::LogCapture logs;

  Client named("localhost:" + std::to_string(double_->port()));
  EXPECT_EQ(named.enrol().response_status, 201);

  Client unknown("obelon.invalid:" + std::to_string(double_->port()));
  EXPECT_EQ(unknown.enrol().response_status, 0);
  EXPECT_EQ(failure_line(logs),
            "TryRequest with Url(/api/authorize) and Secure(True) for ObelonServerInterface resulted in an "
            "GetAddrInfoError([Errno -2] Name or service not known) with Step(GetResponse).");
  const auto lookups = platform.resolver->lookups();
  EXPECT_NE(std::find(lookups.begin(), lookups.end(), "obelon.invalid"), lookups.end());
  EXPECT_EQ(double_->requests_to(ServerDouble::kAuthorizePath).size(), 1u);
}

TEST_F(TransportTest, TimeOutBoundsEachWaitNotTheExchange) {
  Client client(double_->host_and_port(), /*timeout=*/1.5);
  client.tokens->token = "t";
  double_->add_client_token("t");
  qor::test::ScriptedReply slow;
  slow.delay = std::chrono::milliseconds(100);
  double_->script(ServerDouble::kCuesPath, slow);
  qor::test::ScriptedReply stalled;
  stalled.delay = std::chrono::milliseconds(3000);
  double_->script(ServerDouble::kCuesPath, stalled);
  qor::test::LogCapture logs;

  EXPECT_EQ(client.post_cue(cue_body()).response_status, 200);
  EXPECT_EQ(failure_line(logs), "");
  EXPECT_EQ(client.post_cue(cue_body()).response_status, 0);
  EXPECT_EQ(failure_line(logs),
            "TryRequest with Url(/api/collection/v2/data) and Secure(True) for ObelonServerInterface resulted in an "
            "ConnectionTimeoutError with Step(GetResponse).");
}

// ---- the exchange's deadline and the stop request --------------------------------

using qor::test::Misbehaviour;

struct MisbehaviourCase {
  const char* name;
  Misbehaviour mode;
};
const MisbehaviourCase kMisbehaviours[] = {{"silent", Misbehaviour::Silent},
                                           {"trickle-body", Misbehaviour::TrickleBody},
                                           {"endless-interim", Misbehaviour::EndlessInterim},
                                           {"trickle-headers", Misbehaviour::TrickleHeaders}};

// A cue post on its own thread, so a post that never ends fails the test
// instead of hanging it.
struct PostUnderWay {
  PostUnderWay(Client& client) : done(std::async(std::launch::async, [&client] { return client.post_cue(cue_body()); })) {}
  // The status once the post ended within `deadline`, or none.
  std::optional<int> status_within(std::chrono::seconds deadline) {
    if (done.wait_for(deadline) != std::future_status::ready) return std::nullopt;
    return done.get().response_status;
  }
  // Waits for a post still under way (its reply ended by the test).
  void finish() {
    if (done.valid()) done.wait();
  }
  std::future<ObelonServerResponse> done;
};

class TransportDeadlineTest : public TransportTest {
 protected:
  void TearDown() override {
    qor::clear_stop_request();
    // Replies still under way (a failed test) end here, so the posts do.
    double_->set_misbehaviour(ServerDouble::kCuesPath, Misbehaviour::None);
  }
};

// Every mode steps every 100 ms, well inside the 0.4 s time-out, so only
// the exchange's deadline (four time-outs) can end the ones that send
// something; the silent one ends by the time-out as ever. Each ends as a
// time-out, and the next post, to a server that behaves again, succeeds.
TEST_F(TransportDeadlineTest, APeerThatKeepsAReplyGoingFailsAtTheDeadline) {
  Client client(double_->host_and_port(), /*timeout=*/0.4);
  client.tokens->token = "t";
  double_->add_client_token("t");
  for (const MisbehaviourCase& c : kMisbehaviours) {
    SCOPED_TRACE(c.name);
    double_->set_misbehaviour(ServerDouble::kCuesPath, c.mode, std::chrono::milliseconds(100));
    qor::test::LogCapture logs;
    PostUnderWay post(client);
    // The old transport kept a trickling post going as long as the peer did.
    EXPECT_EQ(post.status_within(std::chrono::seconds(30)), std::optional<int>(0));
    EXPECT_EQ(failure_line(logs),
              "TryRequest with Url(/api/collection/v2/data) and Secure(True) for ObelonServerInterface resulted in an "
              "ConnectionTimeoutError with Step(GetResponse).");
    double_->set_misbehaviour(ServerDouble::kCuesPath, Misbehaviour::None);
    post.finish();
    EXPECT_EQ(client.post_cue(cue_body()).response_status, 200);
  }
}

// The time-out is 30 s (a deadline of 120 s): a stop request ends the post
// under way at once, whatever the peer does, and a post after the request
// fails without reaching the server.
TEST_F(TransportDeadlineTest, AStopRequestEndsThePostUnderWayAndEveryLaterOne) {
  Client client(double_->host_and_port(), /*timeout=*/30.0);
  client.tokens->token = "t";
  double_->add_client_token("t");
  for (const MisbehaviourCase& c : kMisbehaviours) {
    SCOPED_TRACE(c.name);
    double_->clear_requests();
    double_->set_misbehaviour(ServerDouble::kCuesPath, c.mode, std::chrono::milliseconds(100));
    qor::test::LogCapture logs;
    PostUnderWay post(client);
    ASSERT_TRUE(double_->wait_for_requests(1));
    qor::request_stop();
    EXPECT_EQ(post.status_within(std::chrono::seconds(20)), std::optional<int>(0));
    EXPECT_EQ(failure_line(logs),
              "TryRequest with Url(/api/collection/v2/data) and Secure(True) for ObelonServerInterface resulted in "
              "Failure with Reason(Stop Requested) with Step(GetResponse).");
    double_->set_misbehaviour(ServerDouble::kCuesPath, Misbehaviour::None);
    post.finish();
    EXPECT_EQ(client.post_cue(cue_body()).response_status, 0);
    EXPECT_EQ(double_->requests().size(), 1u) << "a post after the stop request reached the server";
    qor::clear_stop_request();
    EXPECT_EQ(client.post_cue(cue_body()).response_status, 200);
  }
}

// The verdict of a cue's post is in its status line: a "200 OK" whose body
// the deadline cut is an accepted post (the cue is not posted again), with
// no body, so no settings check. Any other exchange that the deadline cut
// still fails, and a head that never came is no verdict.
TEST_F(TransportDeadlineTest, ACuePostWhoseHeadSaid200IsAcceptedWhenTheDeadlineCutsItsBody) {
  struct Case {
    const char* name;
    Misbehaviour mode;
    bool cue_post;
    int status;
  };
  const Case cases[] = {{"trickle-body, cue post", Misbehaviour::TrickleBody, true, 200},
                        {"trickle-body, other post", Misbehaviour::TrickleBody, false, 0},
                        {"trickle-headers, cue post", Misbehaviour::TrickleHeaders, true, 0},
                        {"silent, cue post", Misbehaviour::Silent, true, 0}};
  Client client(double_->host_and_port(), /*timeout=*/0.4);
  client.tokens->token = "t";
  double_->add_client_token("t");
  // Named one by one: the lambda below captures them (clang 14 cannot
  // capture a structured binding).
  const auto target = client.target("Cues");
  const std::string& host = target.first;
  const std::string& path = target.second;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double_->set_misbehaviour(ServerDouble::kCuesPath, c.mode, std::chrono::milliseconds(100));
    auto done = std::async(std::launch::async, [&, cue_post = c.cue_post] {
      return cue_post ? client.server->post_cue_request(host, path, true, false, cue_body())
                      : client.server->post_request_with_client_token(host, path, true, false, cue_body());
    });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the post did not end";
    const ObelonServerResponse response = done.get();
    EXPECT_EQ(response.response_status, c.status);
    EXPECT_FALSE(response.response_body.has_value());
    double_->set_misbehaviour(ServerDouble::kCuesPath, Misbehaviour::None);
  }
  const ObelonServerResponse whole = client.server->post_cue_request(host, path, true, false, cue_body());
  EXPECT_EQ(whole.response_status, 200);
  EXPECT_TRUE(whole.response_body.has_value());
}

// A body streamed to a sink (the update archive) gets time for its
// announced length (100000 bytes at the slowest rate allowed, here 1000
// bytes/s: 100 s) on top of the one-second deadline; the same body read
// into memory does not, nor does a stream whose length counts only up to
// 10 bytes. The peer trickles a byte every 100 ms; the sink gives up after
// 15 bytes, 1.5 s in, which only the extended deadline reaches.
TEST_F(TransportDeadlineTest, AStreamedBodyGetsTimeForItsAnnouncedLength) {
  struct Case {
    const char* label;
    bool streamed;
    std::uint64_t counted_bytes;
    std::string failure;
  };
  const std::string timed_out = "resulted in an ConnectionTimeoutError";
  const Case cases[] = {{"streamed", true, std::uint64_t{512} << 20, "resulted in an UnexpectedException(enough)"},
                        {"read into memory", false, std::uint64_t{512} << 20, timed_out},
                        {"streamed, length counted up to 10 bytes", true, 10, timed_out}};
  double_->add_client_token("t");
  double_->set_misbehaviour("/update", Misbehaviour::TrickleBody, std::chrono::milliseconds(100));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    qor::CurlHttpsOptions options;
    options.tls_context = std::make_shared<const qor::TlsClientContext>(true, qor::test::test_pki().ca_cert.string());
    options.timeout_seconds = 1.0;
    options.deadline_factor = 1.0;
    options.stream_bytes_per_second = 1000.0;
    options.stream_deadline_bytes = c.counted_bytes;
    Client client(double_->host_and_port(), 1.0, std::make_shared<const qor::CurlHttpsConnectionFactory>(options));
    client.tokens->token = "t";
    qor::test::LogCapture logs;
    const auto [host, path] = client.target("Update");
    std::size_t received = 0;
    const auto response = client.server->get_request_with_client_token(
        host, path, true, false, [&](const ObelonServerRequest& request, qor::ServerLiveReply& reply) {
          if (c.streamed) {
            reply.read_body_into([&](std::string_view piece) {
              received += piece.size();
              if (received >= 15) throw qor::OSError("enough");
            });
          } else {
            received = reply.read_body().size();
          }
          return ObelonServerResponse::from_request_data(request, reply.status(), reply.reason(), HeaderList{},
                                                         std::nullopt);
        });
    EXPECT_EQ(response.response_status, 0);
    EXPECT_NE(failure_line(logs).find(c.failure), std::string::npos) << failure_line(logs);
  }
}

// The TLS context reads its CA file when it is built, once: a file changed
// or removed afterwards changes nothing for the exchanges on that context;
// a context built later reads the file as it is then.
TEST_F(TransportTest, TheCaFileIsReadOnceWhenTheContextIsBuilt) {
  namespace fs = std::filesystem;
  qor::test::TempDir tmp;
  const fs::path bundle = tmp.path() / "bundle.pem";
  fs::copy_file(qor::test::test_pki().ca_cert, bundle);
  Client client(double_->host_and_port(), 30.0, nullptr, std::nullopt, bundle);
  EXPECT_EQ(client.enrol().response_status, 201);

  fs::copy_file(qor::test::test_pki().other_ca_cert, bundle, fs::copy_options::overwrite_existing);
  EXPECT_EQ(client.enrol().response_status, 201);
  fs::remove(bundle);
  EXPECT_EQ(client.enrol().response_status, 201);

  fs::copy_file(qor::test::test_pki().other_ca_cert, bundle);
  Client rebuilt(double_->host_and_port(), 30.0, nullptr, std::nullopt, bundle);
  qor::test::LogCapture logs;
  EXPECT_EQ(rebuilt.enrol().response_status, 0);
  EXPECT_NE(failure_line(logs).find("SslError(certificate verify failed: unable to get local issuer certificate"),
            std::string::npos)
      << failure_line(logs);
}

TEST_F(TransportTest, ConcurrentExchangesShareNothing) {
  Client client(double_->host_and_port());
  client.tokens->token = "t";
  double_->add_client_token("t");
  constexpr int kThreads = 4;
  constexpr int kEach = 5;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const auto [host, path] = client.target("Update");
        const HeaderList extra{{"If-None-Match", "thread-" + std::to_string(t)}};
        const auto response = client.server->get_request_with_client_token(host, path, true, i == 0, nullptr, extra);
        if (response.response_status == 404 && response.request_headers.find("If-None-Match") &&
            *response.request_headers.find("If-None-Match") == "thread-" + std::to_string(t)) {
          ++ok;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  EXPECT_EQ(double_->requests_to("/update").size(), static_cast<std::size_t>(kThreads * kEach));
}

// ---- wire order ------------------------------------------------------------------

qor::test::PeerTls peer_tls() { return {qor::test::test_pki().server.cert, qor::test::test_pki().server.key}; }

std::string head_of(const std::string& raw) { return raw.substr(0, raw.find("\r\n\r\n") + 4); }

TEST(TransportWire, RequestHeadIsExactlyTheRecordsHeadersAfterHost) {
  qor::test::ScopedEnv no_root("QOR_HOST_ROOT", std::nullopt);
  qor::test::ReplyingPeer peer(
      "HTTP/1.1 299 Quite Fine Indeed\r\nX-Twice: 1\r\nx-twice: 2\r\nX-Twice: 3\r\nContent-Length: 2\r\n\r\n{}",
      peer_tls());
  const std::string host = "127.0.0.1:" + std::to_string(peer.port());
  Client client(host);
  client.tokens->token = "tok-1";
  const std::string body(2000, 'a');  // above the size at which curl would ask "Expect: 100-continue"
  const auto post = client.server->post_request_with_client_token(host, "/api/collection/v2/data?x=%2F", true, false, body);
  EXPECT_EQ(post.response_status, 299);
  EXPECT_EQ(post.response_reason, "Quite Fine Indeed");
  EXPECT_EQ(post.response_body, std::nullopt);  // 299 is not read
  EXPECT_EQ(post.response_headers.entries(),
            (std::vector<HeaderList::Entry>{{"X-Twice", "3"}, {"x-twice", "2"}, {"Content-Length", "2"}}));

  const auto get = client.server->get_request_with_client_token(host, "/api/tips/moss_heron", true, false, nullptr,
                                                                HeaderList{{"If-None-Match", "\"e\""}});
  EXPECT_EQ(get.response_status, 299);
  ASSERT_TRUE(peer.wait_for_requests(2));
  const auto raw = peer.requests();
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(head_of(raw[0]), "POST /api/collection/v2/data?x=%2F HTTP/1.1\r\nHost: " + host +
                                 "\r\nUser-Agent: " + kUserAgent + "\r\n" + kToken +
                                 ": tok-1\r\nContent-Length: 2000\r\nContent-Type: application/json\r\n\r\n");
  EXPECT_EQ(raw[0].substr(head_of(raw[0]).size()), body);
  EXPECT_EQ(raw[1], "GET /api/tips/moss_heron HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: " + kUserAgent +
                        "\r\nIf-None-Match: \"e\"\r\n" + kToken + ": tok-1\r\n\r\n");
}

TEST(TransportWire, InvalidHeaderValuesNeverReachTheWire) {
  qor::test::ScopedEnv no_root("QOR_HOST_ROOT", std::nullopt);
  qor::test::ReplyingPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", peer_tls());
  const std::string host = "127.0.0.1:" + std::to_string(peer.port());
  Client client(host);
  client.tokens->token = "tok\r\nX-Injected: 1";
  qor::test::LogCapture logs;
  EXPECT_EQ(client.server->get_request_with_client_token(host, "/x", true, false).response_status, 0);
  const std::string line = failure_line(logs);
  EXPECT_NE(line.find("resulted in an UnexpectedException(Invalid header value for '" + kToken + "')"),
            std::string::npos) << line;
  EXPECT_EQ(line.find("tok"), std::string::npos);
  EXPECT_EQ(peer.connection_count(), 0u);
}

TEST(TransportWire, RedirectIsAnOrdinaryReply) {
  qor::test::ScopedEnv no_root("QOR_HOST_ROOT", std::nullopt);
  qor::test::ReplyingPeer peer("HTTP/1.1 302 Found\r\nLocation: https://127.0.0.1:9/elsewhere\r\nContent-Length: 0\r\n\r\n",
                               peer_tls());
  const std::string host = "127.0.0.1:" + std::to_string(peer.port());
  Client client(host);
  client.tokens->token = "t";
  const auto response = client.server->get_request_with_client_token(host, "/api/collection/prefilter", true, false);
  EXPECT_EQ(response.response_status, 302);
  EXPECT_EQ(response.response_headers.find("Location") ? *response.response_headers.find("Location") : "",
            "https://127.0.0.1:9/elsewhere");
  EXPECT_EQ(peer.connection_count(), 1u);
}

// ---- what a reply body costs in memory --------------------------------------------

// A figure of /proc/self/status in bytes ("VmHWM", "VmRSS").
[[maybe_unused]] std::size_t status_bytes(const std::string& name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name + ":")) return std::stoul(line.substr(name.size() + 1)) * 1024;
  }
  return 0;
}

struct BodyMemoryCase {
  const char* name;
  bool announced;  // a Content-Length (of the whole, too long body) or none: until the close
};

class TransportBodyMemory : public ::testing::TestWithParam<BodyMemoryCase> {};

// A server whose body outruns the cap: the read fails at the cap, and the
// process's peak resident memory grows by about the cap, not by what a
// doubling string holds on its way there (old and new copy at each step).
// GCC names a sanitizer build by a macro, clang by a feature.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define QOR_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QOR_TEST_SANITIZED 1
#endif
#endif
TEST_P(TransportBodyMemory, ABodyPastTheCapCostsAboutTheCap) {
#ifdef QOR_TEST_SANITIZED
  GTEST_SKIP() << "a sanitizer's shadow memory and its hold on freed memory count in the resident figures";
#else
  qor::test::ScopedEnv no_root("QOR_HOST_ROOT", std::nullopt);
  constexpr std::size_t kCap = std::size_t{20} << 20;
  std::string reply = "HTTP/1.1 200 OK\r\n";
  if (GetParam().announced) reply += "Content-Length: " + std::to_string(3 * kCap) + "\r\n";
  reply += "Connection: close\r\n\r\n";
  reply.append(3 * kCap, 'b');
  qor::test::ReplyingPeer peer(std::move(reply), peer_tls());
  const std::string host = "127.0.0.1:" + std::to_string(peer.port());
  qor::CurlHttpsOptions options;
  options.tls_context = std::make_shared<const qor::TlsClientContext>(true, qor::test::test_pki().ca_cert.string());
  options.max_body_bytes = kCap;
  Client client(host, 30.0, std::make_shared<const qor::CurlHttpsConnectionFactory>(options));
  client.tokens->token = "t";
  qor::test::LogCapture logs;
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";  // the peak starts again at the current figure
  }
  const std::size_t before = status_bytes("VmRSS");
  ASSERT_GT(before, 0u);
  EXPECT_EQ(client.server->get_request_with_client_token(host, "/api/containment", true, false).response_status, 0);
  const std::size_t peak = status_bytes("VmHWM");
  std::cout << GetParam().name << ": peak resident growth " << (peak - std::min(peak, before)) << " bytes for a cap of "
            << kCap << "\n";
  EXPECT_NE(failure_line(logs).find("the reply body exceeds " + std::to_string(kCap) + " bytes"), std::string::npos)
      << failure_line(logs);
  EXPECT_LE(peak - std::min(peak, before), kCap + (std::size_t{4} << 20))
      << "peak " << peak << " bytes after " << before;
#endif
}

INSTANTIATE_TEST_SUITE_P(Table, TransportBodyMemory,
                         ::testing::Values(BodyMemoryCase{"until_the_close", false},
                                           BodyMemoryCase{"announced_past_the_cap", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- failure classes -------------------------------------------------------------

TEST(TransportFailures, EachFailureClassGivesItsStageAndStatusZero) {
  qor::test::ScopedEnv no_root("QOR_HOST_ROOT", std::nullopt);
  const auto& pki = qor::test::test_pki();
  struct Case {
    const char* name;
    std::function<std::shared_ptr<void>(std::string& host)> peer;  // starts the peer, sets the host
    std::string stage_start;
    double timeout = 30.0;
  };
  auto with_double = [](const qor::test::TlsLeafFiles& leaf) {
    return [leaf](std::string& host) {
      auto server = std::make_shared<ServerDouble>(double_options(leaf));
      server->start();
      host = server->host_and_port();
      return std::static_pointer_cast<void>(server);
    };
  };
  const Case cases[] = {
      {"closed port", [](std::string& host) {
         auto refused = std::make_shared<qor::test::ReservedPort>();  // held, never listening
         host = "127.0.0.1:" + std::to_string(refused->port());
         return std::shared_ptr<void>(refused);
       }, "resulted in an ConnectionRefusedError([Errno 111] Connection refused)"},
      {"certificate from another CA", with_double(pki.other_ca_server),
       "resulted in an SslError(certificate verify failed: unable to get local issuer certificate in SSL routines)"},
      {"certificate for another name", with_double(pki.wrong_name_server),
       "resulted in an SslError(certificate verify failed: IP address mismatch in SSL routines)"},
      {"expired certificate", with_double(pki.expired_server),
       "resulted in an SslError(certificate verify failed: certificate has expired in SSL routines)"},
      {"accept and silence", [](std::string& host) {
         auto peer = std::make_shared<qor::test::SilentPeer>();
         host = "127.0.0.1:" + std::to_string(peer->port());
         return std::static_pointer_cast<void>(peer);
       }, "resulted in an ConnectionTimeoutError with", 0.5},
      {"close after request", [&](std::string& host) {
         auto peer = std::make_shared<qor::test::CloseAfterRequestPeer>(peer_tls());
         host = "127.0.0.1:" + std::to_string(peer->port());
         return std::static_pointer_cast<void>(peer);
       }, "resulted in an ConnectionError("},
      {"port that is not a number", [](std::string& host) {
         host = "127.0.0.1:https";
         return std::shared_ptr<void>();
       }, "resulted in an UnexpectedException(nonnumeric port: 'https')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string host;
    const auto peer = c.peer(host);
    Client client(host, c.timeout);
    qor::test::LogCapture logs;
    const auto response = client.server->post_request_with_server_token(host, "/api/authorize", true, false, "{}");
    EXPECT_EQ(response.response_status, 0);
    EXPECT_EQ(response.response_reason, "");
    EXPECT_TRUE(response.response_headers.empty());
    EXPECT_EQ(response.response_body, std::nullopt);
    const std::string expected_start =
        "TryRequest with Url(/api/authorize) and Secure(True) for ObelonServerInterface " + c.stage_start;
    const std::string line = failure_line(logs);
    EXPECT_EQ(line.substr(0, expected_start.size()), expected_start) << line;
    EXPECT_TRUE(line.ends_with(" with Step(GetResponse).")) << line;
    EXPECT_EQ(line.find(ServerDouble::kDefaultServerToken), std::string::npos);
  }
}

// One context for every exchange: the certificates it trusts go to each
// connection, but what a connection checks (the peer's chain, its name, its
// dates) is checked anew every time, before and after exchanges that passed.
TEST(TransportFailures, RefusalsHoldOnTheSharedContextBetweenAcceptedExchanges) {
  qor::test::ScopedEnv no_root("QOR_HOST_ROOT", std::nullopt);
  const auto& pki = qor::test::test_pki();
  ServerDouble good(double_options(pki.server));
  ServerDouble other_ca(double_options(pki.other_ca_server));
  ServerDouble wrong_name(double_options(pki.wrong_name_server));
  ServerDouble expired(double_options(pki.expired_server));
  for (ServerDouble* server : {&good, &other_ca, &wrong_name, &expired}) server->start();
  Client client(good.host_and_port());
  const auto enrol_at = [&](const ServerDouble& server) {
    return client.server->post_request_with_server_token(server.host_and_port(), "/api/authorize", true, false,
                                                         "{\"fqdn\": null}");
  };
  struct Case {
    const ServerDouble* server;
    int status;
    std::string failure;
  };
  const Case cases[] = {
      {&good, 201, ""},
      {&other_ca, 0, "SslError(certificate verify failed: unable to get local issuer certificate in SSL routines)"},
      {&good, 201, ""},
      {&wrong_name, 0, "SslError(certificate verify failed: IP address mismatch in SSL routines)"},
      {&expired, 0, "SslError(certificate verify failed: certificate has expired in SSL routines)"},
      {&good, 201, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server->host_and_port());
    qor::test::LogCapture logs;
    EXPECT_EQ(enrol_at(*c.server).response_status, c.status);
    const std::string line = failure_line(logs);
    if (c.failure.empty()) EXPECT_EQ(line, "");
    else EXPECT_NE(line.find(c.failure), std::string::npos) << line;
  }
}

// ---- TLS sessions ----------------------------------------------------------------

struct TlsExchange {
  int status = 0;        // 0: the exchange failed
  bool resumed = false;  // the handshake resumed an earlier session
  std::string failure;   // the failure's text
};

// One request on a connection of `factory`, the reply read to its end.
TlsExchange exchange_on(const qor::HttpsConnectionFactory& factory, const std::string& host,
                  const std::optional<std::string>& body = std::nullopt) {
  TlsExchange result;
  auto connection = factory.make_connection(host);
  try {
    connection->request(body ? "POST" : "GET", "/api/authorize", HeaderList{}, body);
    qor::ServerLiveReply& reply = connection->getresponse();
    reply.read_body();
    result.status = reply.status();
  } catch (const std::exception& e) {
    result.failure = e.what();
  }
  result.resumed = connection->tls_session_resumed();
  connection->close();
  return result;
}

// The real factory on a context built now from `ca_file`.
std::shared_ptr<const qor::CurlHttpsConnectionFactory> curl_factory(
    const std::filesystem::path& ca_file = qor::test::test_pki().ca_cert) {
  qor::CurlHttpsOptions options;
  options.tls_context = std::make_shared<const qor::TlsClientContext>(true, ca_file.string());
  return std::make_shared<const qor::CurlHttpsConnectionFactory>(std::move(options));
}

// A server that resumes the sessions it issued: the double (TLS 1.3) or a
// raw peer that stops at TLS 1.2 (session resumption of the older kind).
struct ResumingServer {
  const char* name;
  std::function<std::shared_ptr<void>(const qor::test::TlsLeafFiles& leaf, std::string& host)> start;
};

std::vector<ResumingServer> resuming_servers() {
  return {
      {"TLS 1.3: the server double",
       [](const qor::test::TlsLeafFiles& leaf, std::string& host) {
         auto server = std::make_shared<ServerDouble>(double_options(leaf));
         server->start();
         host = server->host_and_port();
         return std::static_pointer_cast<void>(server);
       }},
      {"TLS 1.2: a raw peer",
       [](const qor::test::TlsLeafFiles& leaf, std::string& host) {
         // Serves one connection after another, each with the same reply.
         auto peer = std::make_shared<qor::test::ReplyingPeer>("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}",
                                                               qor::test::PeerTls{leaf.cert, leaf.key, TLS1_2_VERSION});
         host = "127.0.0.1:" + std::to_string(peer->port());
         return std::static_pointer_cast<void>(peer);
       }},
  };
}

// The exchanges on one context resume the session of the first; a context
// built anew, even from the same file, has none of them.
TEST(TransportSessions, ExchangesOnOneContextResumeAndARebuiltContextStartsAfresh) {
  qor::test::ScopedEnv no_root("QOR_HOST_ROOT", std::nullopt);
  for (const auto& kind : resuming_servers()) {
    SCOPED_TRACE(kind.name);
    std::string host;
    const auto server = kind.start(qor::test::test_pki().server, host);
    const auto first = curl_factory();
    const auto rebuilt = curl_factory();
    struct Step {
      const qor::CurlHttpsConnectionFactory* factory;
      bool resumed;
    };
    const Step steps[] = {{first.get(), false}, {first.get(), true},   {first.get(), true},
                          {rebuilt.get(), false}, {rebuilt.get(), true}, {first.get(), true}};
    int index = 0;
    for (const auto& step : steps) {
      SCOPED_TRACE(index++);
      const TlsExchange e = exchange_on(*step.factory, host);
      EXPECT_NE(e.status, 0) << e.failure;
      EXPECT_EQ(e.resumed, step.resumed);
    }
  }
}

struct RefusedLeaf {
  const qor::test::TlsLeafFiles* leaf;
  std::string failure;
};

std::vector<RefusedLeaf> refused_leaves() {
  const auto& pki = qor::test::test_pki();
  return {{&pki.other_ca_server, "certificate verify failed: unable to get local issuer certificate"},
          {&pki.wrong_name_server, "certificate verify failed: IP address mismatch"},
          {&pki.expired_server, "certificate verify failed: certificate has expired"}};
}

// A cached session never stands in for a check the context would fail now:
// a context rebuilt on other trust checks the server in full (the server
// would resume the old context's session), a server replaced at the same
// address is checked in full, and a refused handshake stores nothing to
// resume, so a refused server stays refused.
TEST(TransportSessions, RefusalsHoldWhereASessionWasCached) {
  qor::test::ScopedEnv no_root("QOR_HOST_ROOT", std::nullopt);
  const auto& pki = qor::test::test_pki();
  const std::string unknown_issuer = refused_leaves().front().failure;
  for (const auto& kind : resuming_servers()) {
    SCOPED_TRACE(kind.name);
    {
      SCOPED_TRACE("trust changed");
      std::string host;
      const auto server = kind.start(pki.server, host);
      const auto trusting = curl_factory();
      ASSERT_NE(exchange_on(*trusting, host).status, 0);
      const auto distrusting = curl_factory(pki.other_ca_cert);
      for (int i = 0; i < 2; ++i) {
        const TlsExchange e = exchange_on(*distrusting, host);
        EXPECT_EQ(e.status, 0);
        EXPECT_FALSE(e.resumed);
        EXPECT_NE(e.failure.find(unknown_issuer), std::string::npos) << e.failure;
      }
      EXPECT_TRUE(exchange_on(*trusting, host).resumed);  // the server resumes what it issued
    }
    for (const auto& r : refused_leaves()) {
      SCOPED_TRACE(r.failure);
      std::string host;
      const auto server = kind.start(*r.leaf, host);
      const auto factory = curl_factory();
      for (int i = 0; i < 2; ++i) {
        const TlsExchange e = exchange_on(*factory, host);
        EXPECT_EQ(e.status, 0);
        EXPECT_FALSE(e.resumed);
        EXPECT_NE(e.failure.find(r.failure), std::string::npos) << e.failure;
      }
    }
  }
  // The address of a cached session served by another server whose
  // certificate is refused.
  for (const auto& r : refused_leaves()) {
    SCOPED_TRACE(r.failure);
    const auto factory = curl_factory();
    auto good = std::make_unique<ServerDouble>(double_options(pki.server));
    good->start();
    ASSERT_NE(exchange_on(*factory, good->host_and_port()).status, 0);
    ASSERT_TRUE(exchange_on(*factory, good->host_and_port()).resumed);
    auto options = double_options(*r.leaf);
    options.port = good->port();
    good.reset();
    ServerDouble replaced(options);
    replaced.start();
    const TlsExchange e = exchange_on(*factory, replaced.host_and_port());
    EXPECT_EQ(e.status, 0);
    EXPECT_NE(e.failure.find(r.failure), std::string::npos) << e.failure;
  }
}

// Posts from several threads at once on one context resume the sessions
// of the earlier handshakes; the session cache is locked for them, which
// the thread sanitizer build checks.
TEST(TransportSessions, ConcurrentPostsOnOneContextResume) {
  qor::test::ScopedEnv no_root("QOR_HOST_ROOT", std::nullopt);
  ServerDouble server(double_options(qor::test::test_pki().server));
  server.start();
  const auto factory = curl_factory();
  ASSERT_EQ(exchange_on(*factory, server.host_and_port(), "{}").status, 401);
  constexpr int kThreads = 4;
  constexpr int kEach = 5;
  std::atomic<int> answered{0};
  std::atomic<int> resumed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        const TlsExchange e = exchange_on(*factory, server.host_and_port(), "{\"fqdn\": null}");
        if (e.status == 401) ++answered;
        if (e.resumed) ++resumed;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(answered.load(), kThreads * kEach);
  // A server may take each of its tickets once only, so two posts that
  // offer the same one at once may not both resume; most do.
  EXPECT_GT(resumed.load(), kThreads * kEach / 2);
  EXPECT_TRUE(exchange_on(*factory, server.host_and_port()).resumed);
}

// ---- trust -----------------------------------------------------------------------

// Whether OpenSSL's default store, where the environment puts it, trusts
// the certificate in `pem`.
bool default_store_trusts(const std::filesystem::path& pem) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_CTX* check = X509_STORE_CTX_new();
  X509* cert = nullptr;
  if (FILE* file = std::fopen(pem.c_str(), "r")) {
    cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
  }
  const bool trusted = store && check && cert && X509_STORE_set_default_paths(store) == 1 &&
                       X509_STORE_CTX_init(check, store, cert, nullptr) == 1 && X509_verify_cert(check) == 1;
  X509_free(cert);
  X509_STORE_CTX_free(check);
  X509_STORE_free(store);
  ERR_clear_error();
  return trusted;
}

// The system's store is never consulted: with OpenSSL's environment
// pointing at a bundle or a folder that holds the server's CA, a context
// whose own bundle lacks that CA is refused, and curl reads neither its
// built-in bundle nor its folder for the connection.
TEST(TransportTrust, TheSystemCaStoreIsNeverConsulted) {
  namespace fs = std::filesystem;
  qor::test::ScopedEnv no_root("QOR_HOST_ROOT", std::nullopt);
  const auto& pki = qor::test::test_pki();
  qor::test::TempDir tmp;
  const fs::path system_file = tmp.path() / "system-bundle.pem";
  fs::copy_file(pki.ca_cert, system_file);
  const fs::path system_dir = tmp.path() / "system-certs";
  fs::create_directory(system_dir);
  {
    // A folder as OpenSSL looks one up: the CA under its subject's hash.
    FILE* file = std::fopen(pki.ca_cert.c_str(), "r");
    ASSERT_NE(file, nullptr);
    X509* ca = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    ASSERT_NE(ca, nullptr);
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca));
    X509_free(ca);
    fs::copy_file(pki.ca_cert, system_dir / name);
  }
  ServerDouble server(double_options(pki.server));
  server.start();
  struct Case {
    const char* name;
    std::optional<std::string> cert_file;
    std::optional<std::string> cert_dir;
  };
  const Case cases[] = {
      {"SSL_CERT_FILE", system_file.string(), (tmp.path() / "none").string()},
      {"SSL_CERT_DIR", (tmp.path() / "none.pem").string(), system_dir.string()},
      {"both", system_file.string(), system_dir.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qor::test::ScopedEnv file("SSL_CERT_FILE", c.cert_file);
    qor::test::ScopedEnv dir("SSL_CERT_DIR", c.cert_dir);
    ASSERT_TRUE(default_store_trusts(pki.server.cert));  // the environment is one OpenSSL follows

    Client client(server.host_and_port(), 30.0, nullptr, std::nullopt, pki.other_ca_cert);
    qor::test::LogCapture logs;
    EXPECT_EQ(client.enrol(/*debug=*/true).response_status, 0);
    EXPECT_NE(failure_line(logs).find("SslError(certificate verify failed: unable to get local issuer certificate"),
              std::string::npos)
        << failure_line(logs);
    // The trace is on, and curl reads no bundle or folder for the
    // connection: it would name them here.
    EXPECT_EQ(logs.count_containing("TLS handshake, Certificate"), 1u);
    EXPECT_EQ(logs.count_containing("CAfile:"), 0u);
    EXPECT_EQ(logs.count_containing("CApath:"), 0u);
  }
}

TEST(TransportHostPort, SplitsLikeTheHttpClient) {
  const struct {
    const char* host;
    const char* name;
    int port;
  } cases[] = {{"obelon.example", "obelon.example", 443},
               {"obelon.example:8443", "obelon.example", 8443},
               {"obelon.example:", "obelon.example", 443},
               {"[::1]:8443", "::1", 8443},
               {"[::1]", "::1", 443},
               {"127.0.0.1:0", "127.0.0.1", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(qor::split_host_port(c.host), std::make_pair(std::string(c.name), c.port)) << c.host;
  }
  for (const char* bad : {"h:abc", "h:65536", "h:-1", "h: 80", "h:123456"}) {
    EXPECT_THROW(qor::split_host_port(bad), qor::ValueError) << bad;
  }
}

TEST(TransportReplyHead, LinesBecomeStatusReasonAndHeadersInOrder) {
  const struct {
    const char* name;
    std::vector<std::string> lines;
    int status;
    const char* reason;
    std::vector<HeaderList::Entry> headers;
    bool complete;
  } cases[] = {
      {"plain", {"HTTP/1.1 200 OK\r\n", "A: 1\r\n", "b:2\r\n", "\r\n"}, 200, "OK", {{"A", "1"}, {"b", "2"}}, true},
      {"reason of several words, blanks trimmed", {"HTTP/1.1 404 Not  Found \r\n", "\r\n"}, 404, "Not  Found", {}, true},
      {"no reason", {"HTTP/1.1 204\r\n", "\r\n"}, 204, "", {}, true},
      {"interim reply gives way", {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 201 Created\r\n", "X: y\r\n", "\r\n"},
       201, "Created", {{"X", "y"}}, true},
      {"interim reply alone is not a head", {"HTTP/1.1 100 Continue\r\n", "\r\n"}, 100, "Continue", {}, false},
      {"folded value, repeated name kept twice",
       {"HTTP/1.1 200 OK\r\n", "A: 1\r\n", "  more\r\n", "A: 2\r\n", "\r\n"}, 200, "OK", {{"A", "1 more"}, {"A", "2"}}, true},
      {"trailers after the head are not headers", {"HTTP/1.1 200 OK\r\n", "A: 1\r\n", "\r\n", "T: 2\r\n", "\r\n"},
       200, "OK", {{"A", "1"}}, true},
      {"lines without a name are dropped", {"HTTP/1.1 200 OK\r\n", "junk\r\n", ": v\r\n", "\r\n"}, 200, "OK", {}, true},
      {"status that is not three digits", {"HTTP/1.1 2000 Odd\r\n", "\r\n"}, 0, "Odd", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qor::ReplyHead head;
    for (const auto& line : c.lines) head.add_line(line);
    EXPECT_EQ(head.status, c.status);
    EXPECT_EQ(head.reason, c.reason);
    EXPECT_EQ(head.headers, c.headers);
    EXPECT_EQ(head.complete, c.complete);
  }
}

// The announced length that a streamed body's deadline grows with.
TEST(TransportReplyHead, ContentLengthIsTheLastPlainNumber) {
  const struct {
    const char* name;
    std::vector<HeaderList::Entry> headers;
    std::optional<std::uint64_t> length;
  } cases[] = {
      {"none", {{"Content-Type", "x"}}, std::nullopt},
      {"any case, blanks trimmed", {{"content-LENGTH", " 100000 "}}, 100000},
      {"the last one counts", {{"Content-Length", "5"}, {"Content-Length", "7"}}, 7},
      {"not a number", {{"Content-Length", "12abc"}}, std::nullopt},
      {"negative", {{"Content-Length", "-1"}}, std::nullopt},
      {"empty", {{"Content-Length", ""}}, std::nullopt},
      {"too large for 64 bits", {{"Content-Length", "99999999999999999999"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qor::ReplyHead head;
    head.headers = c.headers;
    EXPECT_EQ(head.content_length(), c.length);
  }
}

}  // namespace

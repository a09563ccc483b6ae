// The delivery tests' fixture: the server interface with its verbs answered
// from a script (no connection is ever made), over a real disk backlog and
// spool in a temporary folder, with a fake heartbeat, token source and cue
// sender; and readers of what the backlog's folder holds.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/qor_StopRequest.hpp"
#include "common/qor_json.hpp"
#include "server/qor_ObelonServerInterface.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"
#include "storage/qor_FifoDiskQueue.hpp"
#include "support/qor_fake_core.hpp"
#include "support/qor_test_support.hpp"

namespace qor::test::delivery {

namespace fs = std::filesystem;
using qor::Json;
using qor::ObelonServerInterface;
using qor::ObelonServerResponse;

struct DeliveryReply {
  DeliveryReply(int status = 200, std::optional<std::string> body = std::nullopt)
      : status(status), body(std::move(body)) {}
  int status;
  std::optional<std::string> body;
};

struct DeliverySent {
  std::string method;
  std::string host;
  std::string url;
  std::string body;
  int status = 0;  // the scripted reply's
};

// The verbs are answered in the subclass; no connection is ever made.
class DeliveryNoConnections : public qor::HttpsConnectionFactory {
 public:
  std::unique_ptr<qor::HttpsConnection> make_connection(const std::string&) const override {
    throw std::runtime_error("no connections here");
  }
};

class DeliveryFakeTokens : public qor::ClientTokenSource {
 public:
  std::optional<std::string> token = "client-token";
  // Runs inside every fetch (a fetch may enrol over the network).
  std::function<void()> on_get;
  std::optional<std::string> get() override {
    if (on_get) on_get();
    return token;
  }
};

class DeliveryFakeHeart : public qor::ServerHeartbeatKind {
 public:
  int defibs = 0;
  std::vector<double> temp;
  void defib() override { ++defibs; }
  void set_temp_timeout(double seconds) override { temp.push_back(seconds); }
};

class DeliveryFakeSender : public qor::ServerCueSenderKind {
 public:
  std::vector<std::shared_ptr<const qor::CueSchema>> cues;
  void queue_cue(std::shared_ptr<const qor::CueSchema> cue) override { cues.push_back(std::move(cue)); }
  // The prefilter: claims the cues of one facility; a destination of
  // another one fails.
  std::string claims = "qor.Claimed";
  std::string fails = "qor.FailingDestination";
  std::vector<std::string> claimed;  // the ids, in order
  bool claimed_by_prefilter(const std::shared_ptr<const qor::CueSchema>& cue) override {
    if (cue->facility == fails) throw qor::OSError("the destination failed");
    if (cue->facility != claims) return false;
    claimed.push_back(cue->id);
    return true;
  }
};

// The interface with its verbs answered from a script (last reply repeats).
class DeliveryScriptedInterface : public ObelonServerInterface {
 public:
  using ObelonServerInterface::ObelonServerInterface;
  std::deque<DeliveryReply> replies;
  std::vector<DeliverySent> sent;
  // Runs inside every request, after it is recorded and before its reply.
  std::function<void(const std::string& body)> on_request;
  // Set by `on_request`: the request's answer came before the stop it made.
  bool answered_at_stop = false;

  ObelonServerResponse answer(const std::string& method, const std::string& host, const std::string& url,
                              const std::string& body) {
    if (!_client_token_manager || !_client_token_manager->get()) throw qor::ClientTokenIsNone();
    DeliveryReply reply = replies.empty() ? DeliveryReply{} : replies.front();
    if (replies.size() > 1) replies.pop_front();
    sent.push_back({method, host, url, body, reply.status});
    const bool stopped_before = qor::stop_requested();
    if (on_request) on_request(body);
    // As the transport: no answer once the process's stop is requested (an
    // exchange begun after it fails before it connects; one under way is
    // woken and fails, unless its answer came first: `answered_at_stop`).
    if (stopped_before || (qor::stop_requested() && !std::exchange(answered_at_stop, false))) {
      reply = DeliveryReply{0};
      sent.back().status = 0;
    }
    const qor::ObelonServerRequest request(host, url, true, false, method, {}, body);
    return ObelonServerResponse::from_request_data(request, reply.status, "", {}, reply.body);
  }
  ObelonServerResponse post_request_with_client_token(const std::string& host, const std::string& url, bool, bool,
                                                      const std::string& request_body) override {
    return answer("POST", host, url, request_body);
  }
  ObelonServerResponse post_cue_request(const std::string& host, const std::string& url, bool, bool,
                                        const std::string& request_body) override {
    return answer("POST", host, url, request_body);
  }
  ObelonServerResponse get_request_with_client_token(const std::string& host, const std::string& url, bool, bool,
                                                     const qor::ServerResponseHandler&,
                                                     const std::optional<qor::HeaderList>&) override {
    return answer("GET", host, url, "");
  }
};

struct DeliveryFixture {
  DeliveryFixture() {
    settings.set("qor.Application.Http.UserAgentString", "OWK-Obelon-Agent/4.23.0 Test");
    settings.set("qor.Application.Cues.Queue.Path", (dir.path() / "Cues").string());
    settings.set("qor.Application.Cues.Dismissed.Path", (dir.path() / "Cache").string());
    ObelonServerInterface::Seams seams;
    seams.connection_factory = std::make_shared<DeliveryNoConnections>();
    seams.client_token_manager_maker = [this](ObelonServerInterface&, const auto&) { return tokens; };
    server = std::make_shared<DeliveryScriptedInterface>(settings, qor::ServerEnrolment("obelon.test:8443", "st"),
                                                         nullptr, seams);
    server->heart.store(heart);
    server->_cue_sender.store(sender);
  }
  std::shared_ptr<qor::CueSchema> cue(const std::string& facility = "qor.Test", Json data = Json::object()) {
    return std::make_shared<qor::CueSchema>(facility, 1, std::move(data));
  }
  void script(std::initializer_list<DeliveryReply> replies) { server->replies.assign(replies); }
  // `n` cues rejected into the backlog: their records, oldest first. The
  // server accepts every post from then on.
  std::vector<std::string> rejected_into_backlog(int n) {
    script({{500}});
    std::vector<std::string> records;
    for (int i = 0; i < n; ++i) {
      const auto c = cue("qor.Old", Json{{"i", i}});
      records.push_back(c->as_binary());
      server->try_transact_with_server(c);
    }
    server->sent.clear();
    script({{200}});
    return records;
  }
  std::vector<std::string> backlog() {
    std::vector<std::string> out;
    qor::FifoDiskQueue queue((dir.path() / "Cues").string());
    while (!queue.empty()) out.push_back(queue.pop());
    return out;
  }
  std::vector<fs::path> spool() {
    std::vector<fs::path> out;
    if (!fs::exists(dir.path() / "Cache")) return out;
    for (const auto& e : fs::directory_iterator(dir.path() / "Cache")) out.push_back(e.path());
    return out;
  }

  qor::test::TempDir dir;
  qor::ObelonAgentSettings settings;
  std::shared_ptr<DeliveryFakeTokens> tokens = std::make_shared<DeliveryFakeTokens>();
  std::shared_ptr<DeliveryFakeHeart> heart = std::make_shared<DeliveryFakeHeart>();
  std::shared_ptr<DeliveryFakeSender> sender = std::make_shared<DeliveryFakeSender>();
  std::shared_ptr<DeliveryScriptedInterface> server;
};

// The records a reader that repairs nothing finds in the saved backlog, or
// its complaint.
inline std::vector<std::string> strictly_saved(const fs::path& dir) {
  try {
    return qor::test::read_queue_folder_strictly(dir);
  } catch (const std::exception& error) {
    return {std::string("unreadable: ") + error.what()};
  }
}

// The messages logged at error level or above.
inline std::vector<std::string> error_lines(const qor::test::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& record : log.records()) {
    if (record.levelno >= qor::ERROR) out.push_back(record.message);
  }
  return out;
}

}  // namespace qor::test::delivery

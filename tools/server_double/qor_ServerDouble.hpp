// A stand-in management server for tests and the demo: a cpp-httplib HTTPS
// server on 127.0.0.1 (or ::1) that speaks the agent's endpoint table.
//
// Defaults (every reply can be overridden per path through `script`, or for
// every request to a path through `set_standing_reply`):
//   POST /api/authorize            201 {"apiKey": "<issued token>"} to the
//                                  configured Server-Token, else 401
//   POST /api/collection/v2/data   200 with the hash object of the configured
//                                  settings ({"<key>": "<MD5 of canonical
//                                  JSON>"}) to an issued token, else 401;
//                                  400 for a body that is not a cue array
//   GET  /api/collection/settings  ?key=K: 200 with K's configured value,
//                                  404 for an unknown key
//   POST /api/containment          200 {}
//   GET  /api/collection/prefilter 200 with one disabled definition and an
//                                  ETag; 304 when If-None-Match matches
//   everything else (tip paths, /update, ...)  404
// Client-token endpoints answer 401 without an issued (or added) token.
// A path can be made to misbehave (`set_misbehaviour`): silent, a body
// trickled one byte per interval, endless interim 1xx replies, or header
// lines trickled one per interval; the other paths answer as ever. A
// misbehaving reply ends only when the mode of its path changes, the client
// goes away or the double stops.
// Every request is recorded (method, target, headers as received, body).
// Headers come in name order, because cpp-httplib keeps them in a sorted map:
// assert wire order with the raw peers of tests/support instead.
//
// Ownership: the double owns its listening thread and cpp-httplib's worker
// pool; `stop()` (also the destructor) ends them. All public members are
// thread-safe. `start()` blocks until the server listens; `stop()` blocks
// until the running requests are finished. A scripted delay blocks only the
// worker thread that answers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/qor_json.hpp"

namespace httplib {
struct Response;
}

namespace qor::test {

using DoubleHeaders = std::vector<std::pair<std::string, std::string>>;

// One reply the test dictates. Status, headers and body go out as given
// (cpp-httplib adds Content-Length and its reason phrase).
struct ScriptedReply {
  int status = 200;
  DoubleHeaders headers;
  std::optional<std::string> body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // wait this long before answering
};

// How a misbehaving path answers a request (it is recorded first).
enum class Misbehaviour {
  None,            // as usual
  Silent,          // never a byte of reply
  TrickleBody,     // "200 OK" with Content-Length 100000, then one body byte per interval
  EndlessInterim,  // "102 Processing" replies, one per interval, and never a final one
  TrickleHeaders,  // an interim reply, then "200 OK" and one header line per interval, never the head's end
};
// "silent", "trickle-body", "endless-interim", "trickle-headers" (and "none").
std::optional<Misbehaviour> misbehaviour_from_name(std::string_view name);

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  DoubleHeaders headers;
  std::string body;

  // The first value of a header (names compared without case), or none.
  std::optional<std::string> header(std::string_view name) const;
};

class ServerDouble {
 public:
  // The endpoints the double speaks.
  static constexpr const char* kAuthorizePath = "/api/authorize";
  static constexpr const char* kCuesPath = "/api/collection/v2/data";
  static constexpr const char* kSettingsPath = "/api/collection/settings";
  static constexpr const char* kContainmentPath = "/api/containment";
  static constexpr const char* kPrefilterPath = "/api/collection/prefilter";
  static constexpr const char* kClientTokenHeader = "U-193jkp76-h298-1010-4328-60qf57458473";
  static constexpr const char* kDefaultServerToken = "obelon-double-server-token";
  static constexpr const char* kDefaultPrefilterEtag = "\"obelon-double-prefilter-1\"";

  struct Options {
    // The certificate (leaf, optionally followed by its chain) and key the
    // server presents, and the CA file a client should trust.
    std::filesystem::path cert_file;
    std::filesystem::path key_file;
    std::filesystem::path ca_file;
    std::uint16_t port = 0;  // 0: the kernel picks one
    // The loopback address served on: "127.0.0.1" or "::1".
    std::string address = "127.0.0.1";
    std::string server_token = kDefaultServerToken;
    // Prefix of issued tokens: "<prefix>1", "<prefix>2", ...
    std::string issued_token_prefix = "obelon-double-client-token-";
    // Full dotted setting keys and their values (an object).
    Json settings = Json::object();
    Json prefilter_definitions;  // null: one disabled placeholder definition
    std::string prefilter_etag = kDefaultPrefilterEtag;
    // How long every cue post waits before its reply (a slow server).
    std::chrono::milliseconds cue_reply_delay{0};
    // Receives "Listening on ..." and "Received Cue ..." lines (no newline).
    std::function<void(const std::string&)> line_sink;
    // Sees every request once its reply is chosen, with the status and body
    // that go out (empty when none); called on the worker threads, so it
    // must be thread-safe.
    std::function<void(const RecordedRequest&, int status, const std::string& reply_body)> request_sink;
  };

  // Options for the development trust folder the agent's built-in bundle
  // trusts: "leaf-127.0.0.1.pem" (leaf and chain), "leaf-127.0.0.1.key",
  // CA "root-ca.pem".
  static Options dev_trust_options(const std::filesystem::path& trust_dir);

  explicit ServerDouble(Options options);
  ~ServerDouble();
  ServerDouble(const ServerDouble&) = delete;
  ServerDouble& operator=(const ServerDouble&) = delete;

  // Loads the certificate, binds the address and starts serving; throws
  // std::runtime_error when the certificate or the port is unusable. After
  // stop() a new start() binds the port the double had (tokens, scripts and
  // records are kept), so clients see a server that went away and came back.
  void start();
  void stop();
  bool running() const;

  std::uint16_t port() const { return port_; }
  const std::string& host() const { return options_.address; }
  std::string host_and_port() const;  // "127.0.0.1:<port>" or "[::1]:<port>", the enrolment fqdn
  std::string base_url() const;       // "https://" and that
  const std::filesystem::path& ca_file() const { return options_.ca_file; }
  const std::string& server_token() const { return options_.server_token; }

  // Queues a reply for the next request to `path` (the target without its
  // query); queued replies go out in order, then the defaults return.
  void script(const std::string& path, ScriptedReply reply);
  std::size_t scripted_left(const std::string& path) const;
  // A reply for every request to `path` once its queued replies are used
  // up, until cleared with none (a server that refuses all cues, say).
  void set_standing_reply(const std::string& path, std::optional<ScriptedReply> reply);

  // From now on every request to `path` (every path that begins with
  // PREFIX for "PREFIX*") gets `mode`, one step per `interval`; None ends
  // the replies under way and answers as usual again.
  void set_misbehaviour(const std::string& path, Misbehaviour mode,
                        std::chrono::milliseconds interval = std::chrono::milliseconds(200));

  // Settings the cue reply hashes and the settings query answers.
  void set_setting(const std::string& key, Json value);
  void erase_setting(const std::string& key);
  Json settings() const;
  // {"<key>": "<hash>"} of the configured settings, in their order.
  Json settings_hashes() const;
  void set_prefilter_definitions(Json definitions, std::string etag);

  // Tokens: the ones handed out by enrolment, plus any a test adds.
  void add_client_token(const std::string& token);
  void revoke_client_tokens();
  std::vector<std::string> issued_tokens() const;

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& path) const;
  void clear_requests();
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(60)) const;
  // The cue objects accepted, in arrival order.
  std::vector<Json> received_cues() const;
  // Every line given to the sink, also without one.
  std::vector<std::string> lines() const;

 private:
  struct Reply {
    int status = 404;
    DoubleHeaders headers;
    std::optional<std::string> body;
    std::string content_type = "application/json";
  };
  struct Server;  // the cpp-httplib server, kept out of this header
  struct Misbehaving {
    Misbehaviour mode = Misbehaviour::None;
    std::chrono::milliseconds interval{200};
    std::uint64_t generation = 0;  // bumped at every change of the path's mode
  };

  std::optional<ScriptedReply> take_scripted(const std::string& path);
  // Sets up `res` for the path's misbehaviour; false when the path behaves.
  bool misbehave(const RecordedRequest& request, httplib::Response& res);
  Reply answer(const RecordedRequest& request);
  Reply answer_authorize(const RecordedRequest& request);
  Reply answer_cues(const RecordedRequest& request);
  Reply answer_settings(const RecordedRequest& request, const std::string& query);
  Reply answer_prefilter(const RecordedRequest& request);
  bool has_client_token(const RecordedRequest& request) const;
  void emit(const std::string& line);

  Options options_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Server> server_;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::map<std::string, std::deque<ScriptedReply>> scripted_;
  std::map<std::string, ScriptedReply> standing_;
  std::map<std::string, Misbehaving> misbehaving_;
  // Wakes misbehaving replies at a change of mode and at stop().
  std::condition_variable misbehaving_changed_;
  bool stopping_ = false;
  std::set<std::string> tokens_;
  std::vector<std::string> issued_;
  std::vector<RecordedRequest> requests_;
  std::vector<Json> cues_;
  std::vector<std::string> lines_;
};

}  // namespace qor::test

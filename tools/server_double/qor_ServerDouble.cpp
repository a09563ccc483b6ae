#include "qor_ServerDouble.hpp"

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "common/qor_pytext.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"
#include "settings/qor_SettingValue.hpp"

namespace qor::test {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// cpp-httplib adds the peer's addresses to the request's headers.
bool is_pseudo_header(std::string_view name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

Json placeholder_definitions() {
  return Json::array({Json{{"Id", "obelon-double-placeholder"},
                           {"FriendlyName", "Server double placeholder (disabled)"},
                           {"Enabled", false},
                           {"EventType", "Undefined"},
                           {"Groups", Json::array({Json{{"JsonPath", "$.Data"}, {"Regexes", "^$"}}})}}});
}

// A cue field as the "Received Cue" line shows it.
std::string field_text(const Json& cue, const char* name) {
  if (!cue.contains(name)) return "<unknown>";
  const Json& value = cue[name];
  return value.is_string() ? value.get<std::string>() : json_dumps(value);
}

// "address:port", the IPv6 address in brackets.
std::string with_port(const std::string& address, std::uint16_t port) {
  const bool v6 = address.find(':') != std::string::npos;
  return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

}  // namespace

std::optional<Misbehaviour> misbehaviour_from_name(std::string_view name) {
  if (name == "none") return Misbehaviour::None;
  if (name == "silent") return Misbehaviour::Silent;
  if (name == "trickle-body") return Misbehaviour::TrickleBody;
  if (name == "endless-interim") return Misbehaviour::EndlessInterim;
  if (name == "trickle-headers") return Misbehaviour::TrickleHeaders;
  return std::nullopt;
}

struct ServerDouble::Server {
  std::unique_ptr<httplib::SSLServer> http;
};

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

ServerDouble::Options ServerDouble::dev_trust_options(const std::filesystem::path& trust_dir) {
  Options options;
  options.cert_file = trust_dir / "leaf-127.0.0.1.pem";
  options.key_file = trust_dir / "leaf-127.0.0.1.key";
  options.ca_file = trust_dir / "root-ca.pem";
  return options;
}

ServerDouble::ServerDouble(Options options) : options_(std::move(options)) {
  if (!options_.settings.is_object()) throw std::invalid_argument("server double: settings must be a JSON object");
  if (options_.prefilter_definitions.is_null()) options_.prefilter_definitions = placeholder_definitions();
  if (options_.address != "127.0.0.1" && options_.address != "::1")
    throw std::invalid_argument("server double: serves on 127.0.0.1 or ::1 only, not " + options_.address);
}

ServerDouble::~ServerDouble() { stop(); }

void ServerDouble::start() {
  if (server_) return;
  const std::string cert = options_.cert_file.string();
  const std::string key = options_.key_file.string();
  auto server = std::make_unique<Server>();
  server->http = std::make_unique<httplib::SSLServer>([&](SSL_CTX& ctx) {
    bool ok = SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION) == 1 &&
              SSL_CTX_use_certificate_chain_file(&ctx, cert.c_str()) == 1 &&
              SSL_CTX_use_PrivateKey_file(&ctx, key.c_str(), SSL_FILETYPE_PEM) == 1 &&
              SSL_CTX_check_private_key(&ctx) == 1;
    ERR_clear_error();
    return ok;
  });
  httplib::SSLServer& http = *server->http;
  if (!http.is_valid())
    throw std::runtime_error("server double: cannot load certificate " + cert + " with key " + key);
  // One exchange per connection, as the agent makes them.
  http.set_keep_alive_max_count(1);
  http.set_payload_max_length(64u << 20);

  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest request{req.method, req.target, req.path, {}, req.body};
    for (const auto& [name, value] : req.headers)
      if (!is_pseudo_header(name)) request.headers.emplace_back(name, value);
    if (misbehave(request, res)) return;
    Reply reply;
    std::chrono::milliseconds delay{0};
    if (auto scripted = take_scripted(request.path)) {
      reply = Reply{scripted->status, std::move(scripted->headers), std::move(scripted->body),
                    std::move(scripted->content_type)};
      delay = scripted->delay;
    } else {
      try {
        reply = request.path == kSettingsPath ? answer_settings(request, req.get_param_value("key")) : answer(request);
      } catch (const std::exception& e) {
        reply = Reply{500, {}, std::string("server double: ") + e.what(), "text/plain"};
      }
      if (request.path == kCuesPath) delay = options_.cue_reply_delay;
    }
    if (options_.request_sink) options_.request_sink(request, reply.status, reply.body.value_or(std::string()));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(std::move(request));
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name.c_str(), value);
    if (reply.body) res.set_content(*reply.body, reply.content_type.c_str());
  };
  const char* any = ".*";
  http.Get(any, handler);
  http.Post(any, handler);
  http.Put(any, handler);
  http.Patch(any, handler);
  http.Delete(any, handler);
  http.Options(any, handler);

  // A double started again after stop() listens on the port it had, so a
  // client built for it reaches it again ("the server came back").
  const std::uint16_t wanted = options_.port != 0 ? options_.port : port_;
  const std::string& address = options_.address;
  if (wanted == 0) {
    int port = http.bind_to_any_port(address);
    if (port <= 0) throw std::runtime_error("server double: cannot bind " + address);
    port_ = static_cast<std::uint16_t>(port);
  } else {
    if (!http.bind_to_port(address, wanted))
      throw std::runtime_error("server double: cannot bind " + with_port(address, wanted));
    port_ = wanted;
  }
  thread_ = std::thread([&http] { http.listen_after_bind(); });
  // stop() only reaches a server that has begun listening.
  while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_ = std::move(server);
  emit("Listening on " + host_and_port());
}

void ServerDouble::stop() {
  if (!server_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  misbehaving_changed_.notify_all();
  server_->http->stop();
  thread_.join();
  server_.reset();
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = false;
}

void ServerDouble::set_misbehaviour(const std::string& path, Misbehaviour mode, std::chrono::milliseconds interval) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Misbehaving& entry = misbehaving_[path];
    entry.mode = mode;
    entry.interval = std::max(interval, std::chrono::milliseconds(1));
    ++entry.generation;
  }
  misbehaving_changed_.notify_all();
}

bool ServerDouble::misbehave(const RecordedRequest& recorded, httplib::Response& res) {
  Misbehaving how;
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = misbehaving_.find(recorded.path);
    if (it == misbehaving_.end()) {
      // "PREFIX*" entries: every path that begins so.
      it = std::find_if(misbehaving_.begin(), misbehaving_.end(), [&](const auto& entry) {
        const std::string& key = entry.first;
        return !key.empty() && key.back() == '*' && recorded.path.starts_with(key.substr(0, key.size() - 1));
      });
    }
    if (it == misbehaving_.end() || it->second.mode == Misbehaviour::None) return false;
    how = it->second;
    path = it->first;
    requests_.push_back(recorded);
  }
  // Waits one interval; false once the reply is to end.
  auto next_step = [this, path, how] {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto ended = [&] { return stopping_ || misbehaving_[path].generation != how.generation; };
    return !misbehaving_changed_.wait_for(lock, how.interval, ended);
  };
  int status = 200;
  switch (how.mode) {
    case Misbehaviour::None: return false;
    case Misbehaviour::Silent: {
      if (options_.request_sink) options_.request_sink(recorded, 0, std::string());
      while (next_step()) {
      }
      // The handler's end would send a reply: the connection goes instead.
      res.status = 200;
      res.set_content_provider("application/json", [](std::size_t, httplib::DataSink&) { return false; });
      return true;
    }
    case Misbehaviour::TrickleBody: {
      res.set_header("Content-Length", "100000");
      res.set_content_provider("application/json", [next_step](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= 100000 || !next_step()) return false;
        return sink.write("x", 1);
      });
      break;
    }
    case Misbehaviour::EndlessInterim: {
      status = 102;
      res.set_content_provider("text/plain", [next_step](std::size_t, httplib::DataSink& sink) {
        static constexpr std::string_view interim = "HTTP/1.1 102 Processing\r\n\r\n";
        return next_step() && sink.write(interim.data(), interim.size());
      });
      break;
    }
    case Misbehaviour::TrickleHeaders: {
      status = 102;
      res.set_content_provider("text/plain", [next_step](std::size_t offset, httplib::DataSink& sink) {
        if (!next_step()) return false;
        const std::string line = offset == 0 ? std::string("HTTP/1.1 200 OK\r\n")
                                             : "X-Trickle-" + std::to_string(offset) + ": slow\r\n";
        return sink.write(line.data(), line.size());
      });
      break;
    }
  }
  if (options_.request_sink) options_.request_sink(recorded, status, std::string());
  res.status = status;
  return true;
}

bool ServerDouble::running() const { return server_ != nullptr; }

std::string ServerDouble::host_and_port() const { return with_port(host(), port_); }

std::string ServerDouble::base_url() const { return "https://" + host_and_port(); }

void ServerDouble::script(const std::string& path, ScriptedReply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripted_[path].push_back(std::move(reply));
}

std::size_t ServerDouble::scripted_left(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = scripted_.find(path);
  return it == scripted_.end() ? 0 : it->second.size();
}

void ServerDouble::set_standing_reply(const std::string& path, std::optional<ScriptedReply> reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (reply) standing_[path] = std::move(*reply);
  else standing_.erase(path);
}

std::optional<ScriptedReply> ServerDouble::take_scripted(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = scripted_.find(path);
  if (it == scripted_.end() || it->second.empty()) {
    auto standing = standing_.find(path);
    if (standing == standing_.end()) return std::nullopt;
    return standing->second;
  }
  ScriptedReply reply = std::move(it->second.front());
  it->second.pop_front();
  return reply;
}

void ServerDouble::set_setting(const std::string& key, Json value) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_.settings[key] = std::move(value);
}

void ServerDouble::erase_setting(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_.settings.erase(key);
}

Json ServerDouble::settings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return options_.settings;
}

Json ServerDouble::settings_hashes() const {
  const Json configured = settings();
  Json hashes = Json::object();
  for (const auto& [key, value] : configured.items())
    hashes[key] = ObelonAgentSettings::get_path_valu_hash_and_json(SettingValue(value)).first;
  return hashes;
}

void ServerDouble::set_prefilter_definitions(Json definitions, std::string etag) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_.prefilter_definitions = std::move(definitions);
  options_.prefilter_etag = std::move(etag);
}

void ServerDouble::add_client_token(const std::string& token) {
  std::lock_guard<std::mutex> lock(mutex_);
  tokens_.insert(token);
}

void ServerDouble::revoke_client_tokens() {
  std::lock_guard<std::mutex> lock(mutex_);
  tokens_.clear();
}

std::vector<std::string> ServerDouble::issued_tokens() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return issued_;
}

std::vector<RecordedRequest> ServerDouble::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> ServerDouble::requests_to(const std::string& path) const {
  std::vector<RecordedRequest> found;
  for (auto& request : requests())
    if (request.path == path) found.push_back(std::move(request));
  return found;
}

void ServerDouble::clear_requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

bool ServerDouble::wait_for_requests(std::size_t count, std::chrono::milliseconds deadline) const {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (requests_.size() >= count) return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<Json> ServerDouble::received_cues() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cues_;
}

std::vector<std::string> ServerDouble::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

void ServerDouble::emit(const std::string& line) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }
  if (options_.line_sink) options_.line_sink(line);
}

bool ServerDouble::has_client_token(const RecordedRequest& request) const {
  auto token = request.header(kClientTokenHeader);
  std::lock_guard<std::mutex> lock(mutex_);
  return token && tokens_.count(*token) > 0;
}

ServerDouble::Reply ServerDouble::answer(const RecordedRequest& request) {
  const std::string& path = request.path;
  const bool get = request.method == "GET";
  const bool post = request.method == "POST";
  if (post && path == kAuthorizePath) return answer_authorize(request);
  const bool known = (post && (path == kCuesPath || path == kContainmentPath)) || (get && path == kPrefilterPath);
  if (!known) return Reply{};  // tip sets, the update archive and the rest
  if (!has_client_token(request)) return Reply{401, {}, std::nullopt};
  if (path == kCuesPath) return answer_cues(request);
  if (path == kContainmentPath) return Reply{200, {}, "{}"};
  return answer_prefilter(request);
}

ServerDouble::Reply ServerDouble::answer_authorize(const RecordedRequest& request) {
  auto token = request.header("Server-Token");
  if (!token || *token != options_.server_token) return Reply{401, {}, std::nullopt};
  std::string issued;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    issued = options_.issued_token_prefix + std::to_string(issued_.size() + 1);
    issued_.push_back(issued);
    tokens_.insert(issued);
  }
  return Reply{201, {}, json_dumps(Json{{"apiKey", issued}})};
}

ServerDouble::Reply ServerDouble::answer_cues(const RecordedRequest& request) {
  Json cue;
  try {
    Json parsed = json_loads(request.body);
    if (parsed.is_array() && !parsed.empty() && parsed[0].is_object()) cue = parsed[0];
  } catch (const std::exception&) {
  }
  if (cue.is_null()) return Reply{400, {}, std::nullopt};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cues_.push_back(cue);
  }
  emit("Received Cue with Facility(" + field_text(cue, "facility") + ") and Id(" + field_text(cue, "id") + ").");
  return Reply{200, {}, json_dumps(settings_hashes())};
}

ServerDouble::Reply ServerDouble::answer_settings(const RecordedRequest& request, const std::string& key) {
  if (request.method != "GET") return Reply{};
  if (!has_client_token(request)) return Reply{401, {}, std::nullopt};
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = options_.settings.find(key);
  if (it == options_.settings.end()) return Reply{};
  return Reply{200, {}, json_dumps(*it)};
}

ServerDouble::Reply ServerDouble::answer_prefilter(const RecordedRequest& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  DoubleHeaders headers;
  if (!options_.prefilter_etag.empty()) headers.emplace_back("ETag", options_.prefilter_etag);
  auto tag = request.header("If-None-Match");
  if (tag && !options_.prefilter_etag.empty() && *tag == options_.prefilter_etag)
    return Reply{304, std::move(headers), std::nullopt};
  return Reply{200, std::move(headers), json_dumps(options_.prefilter_definitions)};
}

}  // namespace qor::test

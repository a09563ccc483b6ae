#include "server/qor_ObelonClientTokenManager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "common/qor_errors.hpp"
#include "common/qor_filetools.hpp"
#include "common/qor_json.hpp"
#include "common/qor_state.hpp"
#include "common/qor_user_agent.hpp"
#include "platform/qor_PlatformFacts.hpp"
#include "server/qor_urltools.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"
#include "storage/qor_storagefiles.hpp"

namespace qor {

namespace {

class PosixTokenFileSystem final : public TokenFileSystem {
 public:
  bool is_regular_file(const std::string& path) const override {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }

  std::string read_file(const std::string& path) const override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) raise_os_error(errno, path);
    std::string content;
    char buffer[4096];
    while (true) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd);
        raise_os_error(err, path);
      }
      if (n == 0) break;
      content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
  }

  void write_file(const std::string& path, std::string_view bytes) const override {
    // The atomic writer's temporary file is this write's own (concurrent
    // writers never share one); it is synced and renamed over the target
    // whole, whatever the target's mode was.
    // A token path in a folder that is not there yet is as good as any
    // other: the folder is made (0700), as the backlog makes its own.
    const std::string folder = std::filesystem::path(path).parent_path().string();
    struct stat st {};
    if (!folder.empty() && ::stat(folder.c_str(), &st) != 0 && errno == ENOENT) {
      storagefiles::make_directories(folder);
    }
    storagefiles::AtomicWriteOptions options;
    options.mode = 0600;
    storagefiles::write_file_atomically(path, bytes, options);
  }

  std::size_t remove_leftover_temporaries(const std::string& path) const override {
    return storagefiles::remove_stale_temporaries(path);
  }

  void remove_file(const std::string& path) const override {
    if (::unlink(path.c_str()) != 0) raise_os_error(errno, path);
  }
};

bool is_line_end(char c) { return c == '\n' || c == '\r'; }

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t cp = utf8_next(text, pos);
    if (cp >= 0xDC80 && cp <= 0xDCFF) return false;  // an undecodable byte
  }
  return true;
}

}  // namespace

std::shared_ptr<const TokenFileSystem> default_token_file_system() {
  static const auto instance = std::make_shared<const PosixTokenFileSystem>();
  return instance;
}

EnrolmentHostFacts EnrolmentHostFacts::from_host() {
  EnrolmentHostFacts facts;
  facts.fqdn = []() -> std::optional<std::string> { return get_fqdn(); };
  facts.operating_system = [] { return get_platform_user_agent_product(); };
  facts.ipv4_addresses = [] {
    // Every IPv4 record in interface order; loopback, link-local and
    // repeats included.
    std::vector<std::string> addresses;
    for (const NetworkInterface& nic : filter_ipv4_family_from_network_interface_dict(get_network_interface_dict())) {
      for (const InterfaceAddress& record : nic.addresses) addresses.push_back(record.address);
    }
    return addresses;
  };
  facts.application_version = [] { return get_obelon_agent_user_agent_product(); };
  return facts;
}

ObelonClientTokenManager::ObelonClientTokenManager(std::optional<std::string> file_path,
                                                   std::optional<std::vector<std::string>> asset_groups,
                                                   HttpCallable http_callable, std::string http_host,
                                                   std::string http_url, bool http_ssl, bool http_debug, Seams seams)
    : _file_path(std::move(file_path)),
      _asset_groups(std::move(asset_groups)),
      _http_call(std::move(http_callable)),
      _http_ssl(http_ssl),
      _http_host(std::move(http_host)),
      _http_url(std::move(http_url)),
      _http_debug(http_debug),
      file_system_(seams.file_system ? std::move(seams.file_system) : default_token_file_system()),
      host_facts_(seams.host_facts ? std::move(*seams.host_facts) : EnrolmentHostFacts::from_host()),
      steady_clock_(seams.steady_clock ? std::move(seams.steady_clock)
                                       : SteadyClock([] { return std::chrono::steady_clock::now(); })),
      wall_clock_(seams.wall_clock ? std::move(seams.wall_clock)
                                   : WallClock([] { return std::chrono::system_clock::now(); })) {
  // Each temporary file a write cut short by a crash left holds a token:
  // none outlives the start. Nothing writes the file before this.
  if (!_file_path) return;
  try {
    file_system_->remove_leftover_temporaries(*_file_path);
  } catch (const std::exception& error) {
    log_line(_format_progression("RemoveLeftoverTemporaries", path_detail(),
                                 std::string("resulted in an UnexpectedException(") + error.what() + ")"));
  }
}

std::shared_ptr<ClientTokenSource> ObelonClientTokenManager::make_for(
    ObelonServerInterface& server_interface, const std::optional<std::vector<std::string>>& asset_groups,
    Seams seams) {
  const Json path = server_interface.settings.get("qor.Application.Authorization.Token.Path");
  if (!path.is_null() && !path.is_string()) {
    throw TypeError("the token path must be text or None, not " + py_repr(path));
  }
  const auto url = url_from_str(server_interface.endpoint("Authorization"));
  const bool debug = py_truthy(server_interface.settings.get("qor.Application.Debug.Authorization.Enabled"));
  ObelonServerInterface* const si = &server_interface;  // the interface owns the manager
  HttpCallable call = [si](const std::string& host, const std::string& target, bool secure, bool connection_debug,
                           const std::string& body) {
    return si->post_request_with_server_token(host, target, secure, connection_debug, body);
  };
  auto manager = std::make_shared<ObelonClientTokenManager>(
      // The setting holds the logical path; the file lives under the host root.
      path.is_string() ? std::optional<std::string>(host_path(path.get<std::string>())) : std::nullopt, asset_groups,
      std::move(call), url->fullhost(), url->fullpath(), url->secure(), debug, std::move(seams));
  if (path.is_string()) {
    manager->path_hold_ =
        server_interface.settings.hold_path("qor.Application.Authorization.Token.Path", path.get<std::string>());
  }
  return manager;
}

// ---- the cached token --------------------------------------------------------------

std::optional<std::string> ObelonClientTokenManager::_get_cached_client_token() const {
  std::lock_guard<std::mutex> lock(_lock);
  return _cached_token;
}

void ObelonClientTokenManager::_set_cached_client_token(std::optional<std::string> value) {
  std::lock_guard<std::mutex> lock(_lock);
  _cached_token = std::move(value);
}

std::optional<std::string> ObelonClientTokenManager::get() {
  if (auto cached = _get_cached_client_token(); cached && !cached->empty()) return cached;
  // Single flight: a caller that waited here finds what the load before it
  // cached and does not read the file or enrol again.
  std::lock_guard<std::mutex> load_lock(load_mutex_);
  if (auto cached = _get_cached_client_token(); cached && !cached->empty()) return cached;
  return _load();
}

std::optional<std::string> ObelonClientTokenManager::_load() {
  std::optional<std::string> token = _load_from_file();
  if ((!token || token->empty()) && _okay_to_load_from_http()) {
    if (const std::optional<std::string> issued = _load_from_http()) {
      _save_into_file(*issued);
      // What the file gives back is the token from now on.
      token = _load_from_file();
    }
  }
  if (token && !token->empty()) _set_cached_client_token(token);
  return token;
}

// ---- the enrolment -------------------------------------------------------------------

std::string ObelonClientTokenManager::wall_text(std::chrono::system_clock::time_point moment) const {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(moment.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  long long fraction = micros % 1000000;
  if (fraction < 0) {
    fraction += 1000000;
    --seconds;
  }
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string out(text);
  if (fraction != 0) {
    std::snprintf(text, sizeof text, ".%06lld", fraction);
    out += text;
  }
  return out;
}

bool ObelonClientTokenManager::_okay_to_load_from_http() {
  std::lock_guard<std::mutex> lock(gate_mutex_);
  const auto steady_now = steady_clock_();
  const auto wall_now = wall_clock_();
  if (!_http_next_load_attempt) {
    log_line("Next Token Request is not set, token will be requested.");
  } else if (steady_now > *_http_next_load_attempt) {
    _logger_debug("Next Token Request(%s) is in the past, token will be requested now(%s).",
                  wall_text(*next_attempt_wall_), wall_text(wall_now));
  } else {
    _logger_debug("Next Token Request(%s) is in the future, token will not be requested Now(%s).",
                  wall_text(*next_attempt_wall_), wall_text(wall_now));
    return false;
  }
  _http_next_load_attempt = steady_now + kEnrolmentInterval;
  next_attempt_wall_ = wall_now + kEnrolmentInterval;
  return true;
}

Json ObelonClientTokenManager::_get_http_request_dict() const {
  Json body = Json::object();
  const std::optional<std::string> fqdn = host_facts_.fqdn();
  body["fqdn"] = fqdn ? Json(*fqdn) : Json(nullptr);
  body["operatingSystem"] = host_facts_.operating_system();
  body["ipAddresses"] = host_facts_.ipv4_addresses();
  body["applicationVersion"] = host_facts_.application_version();
  if (_asset_groups && !_asset_groups->empty()) body["assetGroups"] = *_asset_groups;
  return body;
}

std::string ObelonClientTokenManager::_get_http_request_body() const {
  // Standard separators ", " and ": ", ASCII only: the bytes are the text.
  return json_dumps(_get_http_request_dict());
}

std::optional<std::string> ObelonClientTokenManager::_read_enrolment_reply(const ObelonServerResponse& response,
                                                                          std::string* why) const {
  if (response.response_status != 201) {
    if (why) {
      *why = response.response_status == 0
                 ? ObelonServerInterface::take_last_failure_on_this_thread()
                 : "Status(" + std::to_string(response.response_status) + " " + response.response_reason + ")";
    }
    return std::nullopt;
  }
  auto failure = [this, why](const char* reason) {
    if (why) *why = reason;
    log_line(_format_progression("Load", nullptr, "resulted in Failure",
                                 Json::object({{"Stage", "Request from Server"}, {"Reason", reason}})));
    return std::optional<std::string>();
  };
  if (!response.response_body || response.response_body->empty()) return failure("Response Body is None");
  Json reply;
  try {
    if (!is_valid_utf8(*response.response_body)) throw ValueError("not UTF-8");
    reply = json_loads(*response.response_body);
  } catch (const std::exception&) {
    return failure("Response Body Failed to Parse as JSON");
  }
  // A JSON value that is not an object has no "apiKey" either.
  const Json api_key = reply.is_object() && reply.contains("apiKey") ? reply["apiKey"] : Json(nullptr);
  if (!py_truthy(api_key)) return failure("Response Body as JSON did not contain apiKey");
  if (!api_key.is_string() || !is_valid_utf8(api_key.get_ref<const std::string&>())) {
    return failure("Client Token Failed to Encode as UTF8");
  }
  return api_key.get<std::string>();
}

std::optional<std::string> ObelonClientTokenManager::_load_from_http() {
  const std::string body = _get_http_request_body();
  ObelonServerResponse response;
  (void)ObelonServerInterface::take_last_failure_on_this_thread();  // an earlier exchange's
  try {
    response = _http_call(_http_host, _http_url, _http_ssl, _http_debug, body);
  } catch (const ServerTokenIsNone&) {
    log_line(_format_progression("Load", nullptr, "resulted in Failure",
                                 Json::object({{"Stage", "Request from Server"}, {"Reason", "Server Token is None"}})));
    warn_enrolment_failed("Server Token is None");
    return std::nullopt;
  }
  std::string why;
  std::optional<std::string> token = _read_enrolment_reply(response, &why);
  if (!token) warn_enrolment_failed(why.empty() ? "No Reply" : why);
  return token;
}

void ObelonClientTokenManager::warn_enrolment_failed(const std::string& reason) {
  // Until the next try nothing reaches the server: whoever set the agent
  // up has to see why, on the console too.
  std::optional<std::chrono::system_clock::time_point> next;
  {
    std::lock_guard<std::mutex> lock(gate_mutex_);
    next = next_attempt_wall_;
  }
  _logger().log(WARNING,
                "Enrolment at Server(%s) resulted in Failure with Reason(%s); the Next Try is in 1 Hour, at %s.",
                _http_host, reason, next ? wall_text(*next) : std::string("None"));
}

// ---- the token file ------------------------------------------------------------------

Json ObelonClientTokenManager::path_detail() const {
  return Json::object({{"Path", _file_path ? Json(*_file_path) : Json(nullptr)}});
}

bool ObelonClientTokenManager::_save_into_file(std::string_view token_body) const {
  try {
    if (!_file_path) throw TypeError("expected str, bytes or os.PathLike object, not NoneType");
    std::lock_guard<std::mutex> lock(file_mutex_);
    file_system_->write_file(*_file_path, token_body);
    return true;
  } catch (const std::exception& error) {
    log_line(_format_progression("Save", path_detail(),
                                 std::string("resulted in an UnexpectedException(") + error.what() + ")"));
    return false;
  }
}

std::optional<std::string> ObelonClientTokenManager::_load_from_file() const {
  std::string token;
  {
    std::lock_guard<std::mutex> lock(file_mutex_);
    if (!_file_path || !file_system_->is_regular_file(*_file_path)) {
      log_line(_format_progression("Load", path_detail(), "resulted in Failure",
                                   Json::object({{"Reason", "File Exists Check Failed"}})));
      return std::nullopt;
    }
    try {
      token = file_system_->read_file(*_file_path);
    } catch (const std::exception& error) {
      log_line(_format_progression("Load", path_detail(),
                                   std::string("resulted in an UnexpectedException(") + error.what() + ")",
                                   Json::object({{"Step", "File Read"}})));
      return std::nullopt;
    }
  }
  if (token.empty()) {
    _logger_debug("Load for %s is Complete with LastStep(File Read) and Result(Failure::Empty File).",
                  identification());
    return std::nullopt;
  }
  if (is_line_end(token.back())) {
    while (!token.empty() && is_line_end(token.back())) token.pop_back();
    // The clean rewrite; the cleaned token is used even when it fails.
    _save_into_file(token);
  }
  return token;
}

void ObelonClientTokenManager::nuke() {
  _set_cached_client_token(std::nullopt);
  if (!_file_path) return;
  std::lock_guard<std::mutex> lock(file_mutex_);
  if (!file_system_->is_regular_file(*_file_path)) return;
  file_system_->remove_file(*_file_path);
}

}  // namespace qor

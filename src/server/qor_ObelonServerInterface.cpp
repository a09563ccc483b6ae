#include "server/qor_ObelonServerInterface.hpp"

#include <utility>

#include "platform/qor_PlatformFacts.hpp"

#include <cxxabi.h>

#include <exception>

#include "core/qor_InstrumentAbstract.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"
#include "storage/qor_FifoDiskQueue.hpp"

namespace qor {

namespace {

double json_seconds(const Json& value) {
  if (!value.is_number()) throw TypeError("a time-out must be a number, not " + py_repr(value));
  return value.get<double>();
}

}  // namespace

ObelonServerInterface::ObelonServerInterface(ObelonAgentSettings& settings, ServerEnrolment server_enrolment,
                                             Exporter* exporter, Seams seams)
    : settings(settings), _server_enrolment(std::move(server_enrolment)), seams_(std::move(seams)) {
  this->exporter = exporter;
  endpoints.reserve(SERVER_ENDPOINTS.size());
  for (const auto& [name, path] : SERVER_ENDPOINTS) endpoints.emplace_back(name, _format_relative_endpoint(path));
  _client_token_manager = _init_client_token_manager(_server_enrolment.asset_groups);
  _http_timeout = settings.get("qor.Application.Http.TimeoutSeconds");
  _http_header_dict.set("User-Agent", qor::py_str(settings.get("qor.Application.Http.UserAgentString")));
  _server_token_string = _server_enrolment.server_token;
  if (seams_.connection_factory) {
    _generate_connection = seams_.connection_factory;
  } else {
    CurlHttpsOptions options;
    options.timeout_seconds = json_seconds(settings.get("qor.Application.Http.TimeoutSeconds"));
    options.tls_context = settings.get_ssl_context();
    _generate_connection = std::make_shared<const CurlHttpsConnectionFactory>(std::move(options));
  }
}

ObelonServerInterface::~ObelonServerInterface() {
  // A stop's work that outlasted its deadline ends before its object goes
  // (outside the lock, which its last step takes).
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    worker = std::move(stop_worker_);
  }
  if (worker.joinable()) worker.join();
}

std::string ObelonServerInterface::format(std::string_view format_spec) const {
  if (format_spec == "v" || format_spec == "r") {
    return std::string(kClassName) + "[HttpTimeout:" + py_sprintf("%f", _http_timeout) + "]";
  }
  if (format_spec == "s" || format_spec.empty()) return std::string(kClassName);
  throw ValueError("Invalid format specifier " + py_str_repr(format_spec) + " for object of type '" +
                   std::string(kClassName) + "'");
}

std::shared_ptr<ClientTokenSource> ObelonServerInterface::_init_client_token_manager(
    const std::optional<std::vector<std::string>>& server_enrolment_asset_groups) {
  if (!seams_.client_token_manager_maker) return nullptr;
  return seams_.client_token_manager_maker(*this, server_enrolment_asset_groups);
}

std::unique_ptr<FifoDiskQueue> ObelonServerInterface::_init_byte_cue_deep_queue() {
  const Json path = settings.get("qor.Application.Cues.Queue.Path");
  const Json chunksize = settings.get("qor.Application.Cues.Queue.ChunkSize");
  const Json maxcount = settings.get("qor.Application.Cues.Queue.MaxCount");
  if (!path.is_string()) throw TypeError("the cue queue path must be text, not " + qor::py_repr(path));
  if (!chunksize.is_number_integer() || !maxcount.is_number_integer()) {
    throw TypeError("the cue queue chunk size and record limit must be integers");
  }
  // The setting holds the logical path; the queue lives under the host root.
  auto queue = std::make_unique<FifoDiskQueue>(host_path(path.get<std::string>()), chunksize.get<std::int64_t>(),
                                               maxcount.get<std::int64_t>());
  // Held from the first open until the next opens: records stay in the
  // folder while no queue is open.
  backlog_path_hold_ = settings.hold_path("qor.Application.Cues.Queue.Path", path.get<std::string>());
  // What opening mended after an unplanned stop (a torn record, unsaved
  // records, a moved tail) is the operator's to know.
  for (const std::string& repair : queue->repairs()) {
    _logger().log(WARNING, "InitByteCueDeepQueue for %s Repaired the Backlog with %s.", identification(), repair);
  }
  // So is what a later read mends (a chunk that cannot be read set aside),
  // once when it happens.
  queue->set_repair_listener([this](const std::string& repair) {
    _logger().log(WARNING, "ByteCueDeepQueue for %s Repaired the Backlog with %s.", identification(), repair);
  });
  return queue;
}

std::string ObelonServerInterface::_format_relative_endpoint(std::string_view path) const {
  return "https://" + _server_enrolment.fqdn + std::string(path);
}

const std::string& ObelonServerInterface::endpoint(std::string_view name) const {
  for (const auto& [key, url] : endpoints) {
    if (key == name) return url;
  }
  throw KeyError(py_str_repr(name));
}

void ObelonServerInterface::post_register_hook(InstrumentAbstract& instrument) {
  const std::shared_ptr<InstrumentAbstract> owner = instrument.weak_from_this().lock();
  if (auto* beat = dynamic_cast<ServerHeartbeatKind*>(&instrument); beat && owner) {
    heart.store(std::shared_ptr<ServerHeartbeatKind>(owner, beat));
  }
  if (auto* sender = dynamic_cast<ServerCueSenderKind*>(&instrument); sender && owner) {
    _cue_sender.store(std::shared_ptr<ServerCueSenderKind>(owner, sender));
  }
  if (auto* wants = dynamic_cast<WantsServerInterface*>(&instrument)) {
    if (auto self = weak_from_this().lock()) wants->server_interface = std::move(self);
  }
}

// ---- transport -------------------------------------------------------------------

namespace {
thread_local std::string last_failure_text;
}  // namespace

std::string ObelonServerInterface::take_last_failure_on_this_thread() { return std::exchange(last_failure_text, {}); }

void ObelonServerInterface::log_failure(const ObelonServerRequest& request_data, const std::string& stage) const {
  static constexpr std::string_view kPrefix = "resulted in an ";
  last_failure_text = stage.starts_with(kPrefix) ? stage.substr(kPrefix.size()) : stage;
  _logger_debug("%s", _format_progression("TryRequest", Json{{"Url", request_data.url}, {"Secure", request_data.secure}},
                                          stage, Json{{"Step", "GetResponse"}}));
}

ObelonServerResponse ObelonServerInterface::_try_request(const ObelonServerRequest& request_data,
                                                         const ServerResponseHandler& response_handler) {
  const Json where{{"Host", request_data.host}, {"Secure", request_data.secure}, {"Url", request_data.url}};
  auto with_headers = [&] {
    Json details = where;
    details["Headers"] = request_data.request_headers.text_form(true);
    return details;
  };
  _logger_verbose("%s", _format_progression("TryRequest", with_headers()));
  last_failure_text = "No Reply";
  static const ServerResponseHandler default_handler = &ObelonServerResponse::from_request_data_and_response;
  const ServerResponseHandler& handler = response_handler ? response_handler : default_handler;

  if (!request_data.secure) {
    _logger_verbose("%s", _format_progression("TryRequest", where, "Resulted in Failure",
                                              Json{{"Reason", "Secure Check Failed"}}));
    throw ValueError("insecure connections prohibited");
  }
  if (request_data.host.empty()) {
    _logger_verbose("%s", _format_progression("TryRequest", where, "Resulted in Failure",
                                              Json{{"Reason", "Host Check Failed"}}));
    throw ValueError("host must not be None");
  }
  _logger_verbose("%s", _format_progression("TryRequest", with_headers(), "Progressing", Json{{"Step", "GetResponse"}}));

  try {
    std::unique_ptr<HttpsConnection> connection = _generate_connection->make_connection(request_data.host);
    if (request_data.connection_debug) connection->set_debuglevel(1);
    connection->request(request_data.request_method, request_data.url, request_data.request_headers,
                        request_data.request_body);
    ServerLiveReply& reply = connection->getresponse();
    ObelonServerResponse response = handler(request_data, reply);
    const int status = response.response_status;
    const char* word = status == 200 || status == 202 || status == 304 ? "Success" : "Failure";
    _logger_verbose("%s", _format_progression("TryRequest", Json{{"Url", request_data.url}, {"Secure", request_data.secure}},
                                              std::string("resulted in ") + word,
                                              Json{{"Step", "GetResponse"}, {"Status", status},
                                                   {"Reason", response.response_reason}}));
    connection->close();
    last_failure_text.clear();
    if (exporter) exporter->export_obelon_server_responses(response);
    return response;
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must unwind
  } catch (const HttpsTransportError& e) {
    switch (e.kind()) {
      case HttpsFailureKind::Tls: log_failure(request_data, std::string("resulted in an SslError(") + e.what() + ")"); break;
      case HttpsFailureKind::Url: log_failure(request_data, std::string("resulted in an UrlError(") + e.what() + ")"); break;
      case HttpsFailureKind::ConnectionRefused:
        log_failure(request_data, std::string("resulted in an ConnectionRefusedError(") + e.what() + ")");
        break;
      case HttpsFailureKind::Connection:
        log_failure(request_data, std::string("resulted in an ConnectionError(") + e.what() + ")");
        break;
      case HttpsFailureKind::NameResolution:
        log_failure(request_data, std::string("resulted in an GetAddrInfoError(") + e.what() + ")");
        break;
      case HttpsFailureKind::Timeout: log_failure(request_data, "resulted in an ConnectionTimeoutError"); break;
      case HttpsFailureKind::Stopped: log_failure(request_data, "resulted in Failure with Reason(Stop Requested)"); break;
    }
  } catch (const std::exception& e) {
    _logger_exception("%s", _format_progression("TryRequest", Json{{"Url", request_data.url}, {"Secure", request_data.secure}},
                                                std::string("resulted in an UnexpectedException(") + e.what() + ")",
                                                Json{{"Step", "GetResponse"}}));
  } catch (...) {
    _logger_exception("%s", _format_progression("TryRequest", Json{{"Url", request_data.url}, {"Secure", request_data.secure}},
                                                "resulted in an UnexpectedException(unknown failure)",
                                                Json{{"Step", "GetResponse"}}));
  }
  return ObelonServerResponse::from_request_data(request_data, 0, "", HeaderList{}, std::nullopt);
}

// ---- headers ---------------------------------------------------------------------

HeaderList& ObelonServerInterface::_try_apply_client_token_header(HeaderList& header_dict) {
  std::optional<std::string> token;
  if (_client_token_manager) token = (*_client_token_manager)();
  if (!token || token->empty()) throw ClientTokenIsNone();
  return header_dict.set(std::string(kClientTokenHeaderName), std::move(*token));
}

HeaderList& ObelonServerInterface::_try_apply_server_token_header(HeaderList& header_dict) {
  if (_server_token_string.empty()) throw ServerTokenIsNone();
  return header_dict.set(std::string(kServerTokenHeaderName), _server_token_string);
}

HeaderList& ObelonServerInterface::_apply_content_length_header(HeaderList& header_dict, std::string_view content) {
  return header_dict.set("Content-Length", std::to_string(content.size()));
}

HeaderList& ObelonServerInterface::_apply_content_type_json_header(HeaderList& header_dict) {
  return header_dict.set("Content-Type", "application/json");
}

// ---- request verbs -----------------------------------------------------------------

ObelonServerResponse ObelonServerInterface::get_request(const std::string& host, const std::string& url, bool secure,
                                                        bool connection_debug,
                                                        const ServerResponseHandler& response_handler,
                                                        const std::optional<HeaderList>& add_headers,
                                                        bool with_server_token) {
  HeaderList header_dict = _http_header_dict;
  if (add_headers && !add_headers->empty()) header_dict.merge(*add_headers);
  _try_apply_client_token_header(header_dict);
  if (with_server_token) _try_apply_server_token_header(header_dict);
  const ObelonServerRequest request_data(host, url, secure, connection_debug, "GET", std::move(header_dict),
                                         std::nullopt);
  return _try_request(request_data, response_handler);
}

ObelonServerResponse ObelonServerInterface::post_request(const std::string& host, const std::string& url, bool secure,
                                                         bool connection_debug, const std::string& request_body,
                                                         bool server_token,
                                                         const ServerResponseHandler& response_handler) {
  HeaderList header_dict = _http_header_dict;
  if (server_token) {
    _try_apply_server_token_header(header_dict);
  } else {
    _try_apply_client_token_header(header_dict);
  }
  _apply_content_length_header(header_dict, request_body);
  _apply_content_type_json_header(header_dict);
  const ObelonServerRequest request_data(host, url, secure, connection_debug, "POST", std::move(header_dict),
                                         request_body);
  return _try_request(request_data, response_handler);
}

ObelonServerResponse ObelonServerInterface::post_request_with_server_token(const std::string& host,
                                                                           const std::string& url, bool secure,
                                                                           bool connection_debug,
                                                                           const std::string& request_body) {
  return post_request(host, url, secure, connection_debug, request_body, true);
}

ObelonServerResponse ObelonServerInterface::get_request_with_client_token(const std::string& host,
                                                                          const std::string& url, bool secure,
                                                                          bool connection_debug,
                                                                          const ServerResponseHandler& response_handler,
                                                                          const std::optional<HeaderList>& add_headers) {
  return get_request(host, url, secure, connection_debug, response_handler, add_headers, false);
}

ObelonServerResponse ObelonServerInterface::post_request_with_client_token(const std::string& host,
                                                                           const std::string& url, bool secure,
                                                                           bool connection_debug,
                                                                           const std::string& request_body) {
  return post_request(host, url, secure, connection_debug, request_body, false);
}

ObelonServerResponse ObelonServerInterface::post_cue_request(const std::string& host, const std::string& url,
                                                             bool secure, bool connection_debug,
                                                             const std::string& request_body) {
  static const ServerResponseHandler cue_reply = &ObelonServerResponse::from_cue_post_reply;
  return post_request(host, url, secure, connection_debug, request_body, false, cue_reply);
}

ObelonServerResponse ObelonServerInterface::get_request_with_client_and_server_tokens(
    const std::string& host, const std::string& url, bool secure, bool connection_debug,
    const ServerResponseHandler& response_handler, const std::optional<HeaderList>& add_headers) {
  return get_request(host, url, secure, connection_debug, response_handler, add_headers, true);
}

}  // namespace qor

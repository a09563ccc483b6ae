// Content fetches of ObelonServerInterface: tip sets, the update archive,
// scanning templates, rule sets and instance status, the system-monitor
// configuration and the identity action status. Each makes one request with
// the client token and, but the update archive, classifies the reply in one
// outcome vocabulary and reports it in one completion line.
#include <optional>
#include <string>
#include <vector>

#include "common/qor_json.hpp"
#include "common/qor_pytext.hpp"
#include "server/qor_ObelonServerInterface.hpp"
#include "server/qor_httptools.hpp"
#include "server/qor_urltools.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"

namespace qor {

namespace {

// "{name}" in an endpoint path replaced by `value` (str.format with one field).
std::string fill_endpoint_field(const std::string& url, std::string_view name, const std::string& value) {
  const std::string field = "{" + std::string(name) + "}";
  std::string out = url;
  for (std::size_t at = out.find(field); at != std::string::npos; at = out.find(field, at + value.size())) {
    out.replace(at, field.size(), value);
  }
  return out;
}

std::optional<HeaderList> if_none_match_headers(const Json& last_etag) {
  if (!last_etag.is_string() || last_etag.get_ref<const std::string&>().empty()) return std::nullopt;
  return HeaderList{{"If-None-Match", last_etag.get<std::string>()}};
}

// The value of a setting as a text or none (an entity tag).
Json etag_setting(ObelonAgentSettings& settings, std::string_view key) {
  Json value = settings.get(key);
  if (!value.is_null() && !value.is_string()) value = py_str(value);
  return value;
}

// The Python type name a failure of the templates walk shows.
std::string templates_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "NoneType";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::binary: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::string: return "str";
    case Json::value_t::array: return "list";
    default: return "dict";
  }
}

// value[key] as Python evaluates it on a decoded JSON value.
const Json& templates_member(const Json& value, const char* key) {
  if (value.is_object()) {
    const auto it = value.find(key);
    if (it == value.end()) throw KeyError(py_str_repr(key));
    return *it;
  }
  if (value.is_string()) throw TypeError("string indices must be integers, not 'str'");
  if (value.is_array()) throw TypeError("list indices must be integers or slices, not str");
  throw TypeError("'" + templates_type_name(value) + "' object is not subscriptable");
}

// The items Python's `for item in value` yields: an array's elements, an
// object's member names, a text's characters; anything else fails.
std::vector<Json> templates_items(const Json& value) {
  std::vector<Json> items;
  if (value.is_array()) {
    items.assign(value.begin(), value.end());
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) items.emplace_back(it.key());
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    for (std::size_t pos = 0; pos < text.size();) {
      const std::size_t start = pos;
      utf8_next(text, pos);
      items.emplace_back(text.substr(start, pos - start));
    }
  } else {
    throw TypeError("'" + templates_type_name(value) + "' object is not iterable");
  }
  return items;
}

}  // namespace

// ---- the outcome vocabulary -------------------------------------------------------

FetchOutcome classify_fetch_reply(const ObelonServerResponse* response, const FetchTests& tests) {
  if (!response) return FetchOutcome::ResponseIsNone;
  if (tests.status_alone) {
    return response->response_status == 200 ? FetchOutcome::ContentReturned : FetchOutcome::StatusIsNot200;
  }
  if (tests.headers && response->response_headers.empty()) return FetchOutcome::HeadersIsNone;
  if (tests.not_found && response->response_status == 404) return FetchOutcome::NotFound;
  if (tests.not_modified && response->response_status == 304) return FetchOutcome::NotModified;
  if (response->response_status != 200) return FetchOutcome::StatusIsNot200;
  if (!response->response_body || response->response_body->empty()) return FetchOutcome::BodyIsNone;
  if (ascii_blank(*response->response_body)) return FetchOutcome::BodyIsEmpty;
  return FetchOutcome::ContentReturned;
}

// ---- tip sets -------------------------------------------------------------------------

std::optional<ObelonServerResponse> ObelonServerInterface::get_tipset(const std::optional<std::string>& source,
                                                                      const std::optional<std::string>& last_etag) {
  const PyObject& me = *this;  // "%r": the class name and the time-out
  _logger_debug("GetTipSet for %r Progressing.", me);
  if (!source || source->empty()) {
    _logger_debug("GetTipSet for %r is Complete with Result(Failure) and Reason(Source is None).", me);
    return std::nullopt;
  }
  _logger_debug("GetTipSet for %r Progressing with Source(%s).", me, *source);

  // The source is glued to the enrolment host unchanged, so only one plain
  // absolute path may pass: anything else could name another host (or
  // port) as the URL's, and the client token would go there.
  std::shared_ptr<const Url> url;
  bool valid = source->size() >= 1 && (*source)[0] == '/' && (source->size() == 1 || (*source)[1] != '/');
  for (const char c : *source) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '@' || c == '\\' || u < 0x20 || u == 0x7F) valid = false;
  }
  if (valid) {
    try {
      url = url_from_str(_format_relative_endpoint(*source));
      valid = url->fullhost() == url_from_str(endpoint("Update"))->fullhost();
    } catch (const UrlParseError&) {
      valid = false;
    }
  }
  if (!valid) {
    _logger_debug("GetTipSet for %r is Complete with Result(Failure) and Reason(Source is Invalid).", me);
    return std::nullopt;
  }

  const Json debug = settings.get("qor.Application.Debug.TipSets.Enabled");
  HeaderList add_headers{{"Accept", "application/json"}};
  _logger_debug("GetTipSet for %r Progressing with Source(%s) and Debug(%s).", me, url->url_text(), debug);
  if (last_etag && !last_etag->empty()) {
    add_headers = HeaderList{{"If-None-Match", *last_etag}};
    _logger_debug("GetTipSet for %r Progressing with Source(%r) and Debug(%s) and LastETag(%s).", me,
                  *url, debug, *last_etag);
  }
  std::optional<ObelonServerResponse> response;
  try {
    response = get_request_with_client_token(url->fullhost(), url->fullpath(), url->secure(), py_truthy(debug),
                                             nullptr, add_headers);
  } catch (const ClientTokenIsNone&) {
    _logger_debug("GetTipSet for %r is Complete with Result(Failure) and Reason(ClientToken is None).",
                  me);
    return std::nullopt;
  }
  const FetchOutcome outcome = classify_fetch_reply(&*response);
  switch (outcome) {
    case FetchOutcome::ResponseIsNone:
      _logger_debug("GetTipSet for %r is Complete with Result(Failure) and Reason(Response is None).", me);
      return std::nullopt;
    case FetchOutcome::HeadersIsNone:
      _logger_debug("GetTipSet for %r is Complete with Result(Failure) and Reason(Response.Headers is None).",
                    me);
      return std::nullopt;
    case FetchOutcome::NotFound:
      _logger_debug("GetTipSet for %r is Complete with Result(Success) and Description(Not Found).", me);
      return std::nullopt;
    case FetchOutcome::NotModified:
      _logger_debug("GetTipSet for %r is Complete with Result(Success) and Description(Not Modified).",
                    me);
      // The caller renews its copy from this reply's cache headers.
      return response;
    case FetchOutcome::StatusIsNot200:
      _logger_debug("GetTipSet for %r is Complete with Result(Failure) and Reason(Response.Status is %s).",
                    me, response->response_status);
      return std::nullopt;
    case FetchOutcome::BodyIsNone:
      _logger_debug("GetTipSet for %r is Complete with Result(Failure) and Reason(Response Body is None).",
                    me);
      return std::nullopt;
    case FetchOutcome::BodyIsEmpty:
      _logger_debug("GetTipSet for %r is Complete with Result(Failure) and Reason(Response Body is Empty, "
                    "Content-Length:%s).",
                    me, header_value_or_none(response->response_headers, "Content-Length"));
      return std::nullopt;
    case FetchOutcome::ContentReturned: break;
  }
  _logger_debug("GetTipSet for %r is Complete with Result(Success) and Description(Content Returned).",
                me);
  return response;
}

// ---- the update archive ----------------------------------------------------------------

std::optional<std::string> ObelonServerInterface::get_agent_update_archive(
    const ServerResponseHandler& response_handler) {
  const std::shared_ptr<const Url> url = url_from_str(endpoint("Update"));
  const bool connection_debug = py_truthy(settings.get("qor.Application.Debug.Update.Enabled"));
  // ClientTokenIsNone passes to the caller, which retries later.
  ObelonServerResponse response = get_request_with_client_token(url->fullhost(), url->fullpath(), url->secure(),
                                                                connection_debug, response_handler);
  return std::move(response.response_body);
}

// ---- scanning templates -------------------------------------------------------------------

ObelonServerResponse transmute_scanning_templates(const ObelonServerResponse& response_data) {
  if (!response_data.response_body || response_data.response_body->empty()) return response_data;
  JsonLoadOptions options;
  options.keep_big_integers = true;  // integers are written back exactly, whatever their size
  const Json templates = json_loads(json_bytes_to_text(*response_data.response_body), options);
  Json reshaped = Json::array();
  for (const Json& item : templates_items(templates)) {
    Json entry = Json::object();
    entry["scan_template_id"] = templates_member(item, "id");
    Json rule_sets = Json::array();
    for (const Json& rule_set : templates_items(templates_member(item, "ruleSets"))) {
      Json kept = Json::object();
      kept["set_id"] = templates_member(rule_set, "id");
      kept["kind"] = templates_member(rule_set, "kind");
      rule_sets.push_back(std::move(kept));
    }
    entry["rule_sets"] = std::move(rule_sets);
    const Json& schedule = templates_member(item, "schedule");
    Json kept_schedule = Json::object();
    kept_schedule["frequency"] = templates_member(schedule, "frequency");
    kept_schedule["end_time"] = templates_member(schedule, "endTime");
    entry["schedule"] = std::move(kept_schedule);
    reshaped.push_back(std::move(entry));
  }
  return ObelonServerResponse(response_data.host, response_data.url, response_data.secure,
                              response_data.connection_debug, response_data.request_method,
                              response_data.request_headers, response_data.request_body,
                              response_data.response_status, response_data.response_reason,
                              response_data.response_headers, json_dumps(reshaped));
}

std::optional<ObelonServerResponse> ObelonServerInterface::get_scanning_templates() {
  const PyObject& me = *this;  // "%r": the class name and the time-out
  const std::shared_ptr<const Url> url = url_from_str(endpoint("ScanningTemplates"));
  const bool connection_debug = py_truthy(settings.get("qor.Application.Debug.ScanningTemplates.Enabled"));
  const Json last_etag = etag_setting(settings, "qor.Scanning.Templates.LastETag");
  std::optional<ObelonServerResponse> response;
  try {
    response = get_request_with_client_token(url->fullhost(), url->fullpath(), url->secure(), connection_debug,
                                             nullptr, if_none_match_headers(last_etag));
  } catch (const ClientTokenIsNone&) {
    _logger_debug("GetScanningTemplates for %r is Complete with Result(Failure) and Reason(ClientToken is None).",
                  me);
    return std::nullopt;
  }
  switch (classify_fetch_reply(&*response)) {
    case FetchOutcome::ResponseIsNone:
      _logger_debug("GetScanningTemplates for %r is Complete with Result(Failure) and Reason(Response is None).",
                    me);
      return std::nullopt;
    case FetchOutcome::HeadersIsNone:
      _logger_debug("GetScanningTemplates for %r is Complete with Result(Failure) and Reason(Response.Headers is None).",
                    me);
      return std::nullopt;
    case FetchOutcome::NotFound:
      _logger_debug("GetScanningTemplates for %r is Complete with Result(Success) and Description(Not Found, Feature "
                    "Probably Disabled by Flag).",
                    me);
      return std::nullopt;
    case FetchOutcome::NotModified:
      _logger_debug("GetScanningTemplates for %r is Complete with Result(Success) and Description(Not Modified).",
                    me);
      return std::nullopt;
    case FetchOutcome::StatusIsNot200:
      _logger_debug("GetScanningTemplates for %r is Complete with Result(Failure) and Reason(Response.Status is %s).",
                    me, response->response_status);
      return std::nullopt;
    case FetchOutcome::BodyIsNone:
      _logger_debug("GetScanningTemplates for %r is Complete with Result(Failure) and Reason(Response Body is None).",
                    me);
      return std::nullopt;
    case FetchOutcome::BodyIsEmpty:
      _logger_debug("GetScanningTemplates for %r is Complete with Result(Failure) and Reason(Response Body is Empty, "
                    "Content-Length:%s).",
                    me, header_value_or_none(response->response_headers, "Content-Length"));
      return std::nullopt;
    case FetchOutcome::ContentReturned: break;
  }
  std::optional<ObelonServerResponse> reshaped;
  try {
    reshaped = transmute_scanning_templates(*response);
  } catch (const std::exception& e) {
    _logger_exception("GetScanningTemplates for %r is Complete with Result(Failure) and Reason(Exception During "
                      "Translation::%s).",
                      me, e);
    return std::nullopt;
  }
  _logger_debug("GetScanningTemplates for %r is Complete with Result(Success) and Description(Content Returned).",
                me);
  return reshaped;
}

// ---- scanning rule set -------------------------------------------------------------------

std::optional<ObelonServerResponse> ObelonServerInterface::get_scanning_rule_set(
    const std::string& set_id, const std::optional<std::string>& last_etag) {
  const PyObject& me = *this;  // "%r": the class name and the time-out
  const std::shared_ptr<const Url> url = url_from_str(fill_endpoint_field(endpoint("ScanningRuleSet"), "set_id", set_id));
  const bool connection_debug = py_truthy(settings.get("qor.Application.Debug.ScanningRuleSet.Enabled"));
  std::optional<HeaderList> add_headers;
  if (last_etag && !last_etag->empty()) add_headers = HeaderList{{"If-None-Match", *last_etag}};
  // Every line names the rule set and the tag it was asked with.
  const auto complete = [&](std::string_view result, const std::optional<PyArg>& extra = std::nullopt) {
    const std::string tmpl =
        "GetScanningRuleSet for %r is Complete with RuleSetId(%s) and LastETag(%s) and " + std::string(result);
    if (extra) {
      _logger_debug(tmpl, me, set_id, last_etag, *extra);
    } else {
      _logger_debug(tmpl, me, set_id, last_etag);
    }
  };
  std::optional<ObelonServerResponse> response;
  try {
    response = get_request_with_client_token(url->fullhost(), url->fullpath(), url->secure(), connection_debug,
                                             nullptr, add_headers);
  } catch (const ClientTokenIsNone&) {
    complete("Result(Failure) and Reason(ClientToken is None).");
    return std::nullopt;
  }
  switch (classify_fetch_reply(&*response)) {
    case FetchOutcome::ResponseIsNone: complete("Result(Failure) and Reason(Response is None)."); return std::nullopt;
    case FetchOutcome::HeadersIsNone:
      complete("Result(Failure) and Reason(Response.Headers is None).");
      return std::nullopt;
    case FetchOutcome::NotFound:
      complete("Result(Success) and Description(Not Found, Feature Probably Disabled by Flag).");
      return std::nullopt;
    case FetchOutcome::NotModified: complete("Result(Success) and Description(Not Modified)."); return std::nullopt;
    case FetchOutcome::StatusIsNot200:
      complete("Result(Failure) and Reason(Response.Status is %s).", PyArg(response->response_status));
      return std::nullopt;
    case FetchOutcome::BodyIsNone:
      complete("Result(Failure) and Reason(Response Body is None).");
      return std::nullopt;
    case FetchOutcome::BodyIsEmpty:
      complete("Result(Failure) and Reason(Response Body is Empty, Content-Length:%s).",
               PyArg(header_value_or_none(response->response_headers, "Content-Length")));
      return std::nullopt;
    case FetchOutcome::ContentReturned: break;
  }
  complete("Result(Success) and Description(Content Returned).");
  return response;
}

// ---- scanning instance status ---------------------------------------------------------------

std::optional<std::string> ObelonServerInterface::get_scanning_instance_status(const std::string& instance_id) {
  const PyObject& me = *this;  // "%r": the class name and the time-out
  const std::shared_ptr<const Url> url =
      url_from_str(fill_endpoint_field(endpoint("ScanningInstanceStatus"), "instance_id", instance_id));
  const bool connection_debug = py_truthy(settings.get("qor.Application.Debug.ScanningInstanceStatus.Enabled"));
  static constexpr std::string_view kHead = "GetScanningInstanceStatus for %r is Complete with InstanceId(%s) and ";
  std::optional<ObelonServerResponse> response;
  try {
    response = get_request_with_client_token(url->fullhost(), url->fullpath(), url->secure(), connection_debug);
  } catch (const ClientTokenIsNone&) {
    _logger_debug(std::string(kHead) + "Result(Failure) and Reason(ClientToken is None).", me,
                  instance_id);
    return std::nullopt;
  }
  FetchTests tests;
  tests.headers = false;
  tests.not_found = false;
  tests.not_modified = false;
  switch (classify_fetch_reply(&*response, tests)) {
    case FetchOutcome::ResponseIsNone:
      _logger_debug(std::string(kHead) + "Result(Failure) and Reason(Response is None).", me,
                    instance_id);
      return std::nullopt;
    case FetchOutcome::StatusIsNot200:
      _logger_debug(std::string(kHead) + "Result(Failure) and Reason(Response.Status::%s).", me,
                    instance_id, response->response_status);
      return std::nullopt;
    case FetchOutcome::BodyIsNone:
      _logger_debug(std::string(kHead) + "Result(Failure) and Reason(Response Body is None).", me,
                    instance_id);
      return std::nullopt;
    case FetchOutcome::BodyIsEmpty:
      _logger_debug(std::string(kHead) + "Result(Failure) and Reason(Response Body is Empty, Content-Length::%s).",
                    me, instance_id,
                    header_value_or_none(response->response_headers, "Content-Length"));
      return std::nullopt;
    case FetchOutcome::HeadersIsNone:
    case FetchOutcome::NotFound:
    case FetchOutcome::NotModified:
    case FetchOutcome::ContentReturned: break;
  }
  // The body as Python shows bytes: b'...' with escapes.
  _logger_debug(std::string(kHead) + "Result(Success) and Description(ContentReturned::%s).", me,
                instance_id, py_bytes_repr(*response->response_body));
  return std::move(response->response_body);
}

// ---- system-monitor configuration --------------------------------------------------------------

std::optional<ObelonServerResponse> ObelonServerInterface::get_sysmon_configuration() {
  const std::string self = identification();
  const std::shared_ptr<const Url> url = url_from_str(endpoint("SysmonConfig"));
  const bool connection_debug = py_truthy(settings.get("qor.Application.Debug.SysmonConfig.Enabled"));
  const Json last_etag = etag_setting(settings, "qor.Windows.Augmentation.Sysmon.Configuration.LastETag");
  std::optional<ObelonServerResponse> response;
  try {
    response = get_request_with_client_token(url->fullhost(), url->fullpath(), url->secure(), connection_debug,
                                             nullptr, if_none_match_headers(last_etag));
  } catch (const ClientTokenIsNone&) {
    _logger_debug("GetSysmonConfig for %s resulted in Failure with Reason(ClientToken is None).", self);
    return std::nullopt;
  }
  FetchTests tests;
  tests.not_found = false;
  switch (classify_fetch_reply(&*response, tests)) {
    case FetchOutcome::ResponseIsNone:
      _logger_debug("GetSysmonConfig for %s resulted in Failure with Reason(Response is None).", self);
      return std::nullopt;
    case FetchOutcome::HeadersIsNone:
      _logger_debug("GetSysmonConfig for %s resulted in Failure with Reason(Response.Headers is None).", self);
      return std::nullopt;
    case FetchOutcome::NotModified:
      _logger_debug("GetSysmonConfig for %s resulted in Success with Description(Not Modified).", self);
      return std::nullopt;
    case FetchOutcome::StatusIsNot200:
      _logger_debug("GetSysmonConfig for %s resulted in Failure with Reason(Response.Status is %s).", self,
                    response->response_status);
      return std::nullopt;
    case FetchOutcome::BodyIsNone:
      _logger_debug("GetSysmonConfig for %s resulted in Failure with Reason(Response Body is None).", self);
      return std::nullopt;
    case FetchOutcome::BodyIsEmpty:
      _logger_debug("GetSysmonConfig for %s resulted in Failure with Reason(Response Body is Empty, Content-Length:%s).",
                    self, header_value_or_none(response->response_headers, "Content-Length"));
      return std::nullopt;
    case FetchOutcome::NotFound:
    case FetchOutcome::ContentReturned: break;
  }
  _logger_debug("GetSysmonConfig for %s resulted in Success with Description(Content Returned).", self);
  return response;
}

// ---- identity action status -------------------------------------------------------------------

Json ObelonServerInterface::get_identity_toggle_domain_user_status() {
  const std::string self = identification();
  const std::shared_ptr<const Url> url = url_from_str(endpoint("Identity"));
  std::optional<ObelonServerResponse> response;
  try {
    response = get_request_with_client_token(url->fullhost(), url->fullpath(), url->secure(), false);
  } catch (const ClientTokenIsNone&) {
    _logger_debug("IdentityToggleDomainUser for %s resulted in Failure with Reason(ClientToken is None).", self);
    return nullptr;
  }
  FetchTests tests;
  tests.status_alone = true;
  if (classify_fetch_reply(&*response, tests) == FetchOutcome::ContentReturned) {
    _logger_debug("IdentityToggleDomainUser for %s resulted in Success with Description (200 - OK).", self);
    // A body that is not JSON raises the reader's error, after the line.
    return json_loads(json_bytes_to_text(response->response_body.value_or("")));
  }
  if (response->response_status == 204) {
    _logger_debug("IdentityToggleDomainUser for %s resulted in Success with Description (204 - NO CONTENT).", self);
    return nullptr;
  }
  _logger_debug("IdentityToggleDomainUser for %s resulted in Failure with HTTP Response Status Code: %s.", self,
                response->response_status);
  return nullptr;
}

void ObelonServerInterface::post_identity_toggle_domain_user_status(const Json& actions) {
  const std::string self = identification();
  const std::shared_ptr<const Url> url = url_from_str(endpoint("Identity"));
  // Written before the token is asked for: a value the writer refuses
  // raises before anything is sent or logged.
  const std::string body = json_dumps(actions);
  std::optional<ObelonServerResponse> response;
  try {
    response = post_request_with_client_token(url->fullhost(), url->fullpath(), url->secure(), false, body);
  } catch (const ClientTokenIsNone&) {
    _logger_debug("IdentityToggleDomainUser for %s resulted in Failure with Reason(ClientToken is None).", self);
    return;
  }
  if (response->response_status == 200 || response->response_status == 204) return;
  _logger_debug("IdentityToggleDomainUser for %s resulted in Failure with HTTP Response Status Code: %s.", self,
                response->response_status);
}

}  // namespace qor

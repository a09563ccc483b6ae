#include "server/qor_ObelonServerExchange.hpp"

#include <algorithm>

#include "common/qor_stringtools.hpp"

namespace qor {

namespace {

std::string optional_bytes_text(const std::optional<std::string>& bytes) {
  return bytes ? py_bytes_repr(*bytes) : std::string("None");
}

}  // namespace

bool is_token_header_name(std::string_view name) {
  return ascii_iequals(name, kClientTokenHeaderName) || ascii_iequals(name, kServerTokenHeaderName);
}

HeaderList::HeaderList(std::initializer_list<Entry> entries) {
  for (const auto& [name, value] : entries) set(name, value);
}

HeaderList HeaderList::from_pairs(const std::vector<Entry>& pairs) {
  HeaderList list;
  for (const auto& [name, value] : pairs) list.set(name, value);
  return list;
}

HeaderList& HeaderList::set(std::string name, std::string value) {
  for (auto& entry : entries_) {
    if (entry.first == name) {
      entry.second = std::move(value);
      return *this;
    }
  }
  entries_.emplace_back(std::move(name), std::move(value));
  return *this;
}

HeaderList& HeaderList::merge(const HeaderList& other) {
  for (const auto& [name, value] : other.entries_) set(name, value);
  return *this;
}

const std::string* HeaderList::find(std::string_view name) const {
  for (const auto& entry : entries_) {
    if (entry.first == name) return &entry.second;
  }
  return nullptr;
}

bool HeaderList::erase(std::string_view name) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == name; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

std::string HeaderList::text_form(bool mask_tokens) const {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : entries_) {
    if (!first) out += ", ";
    first = false;
    out += py_str_repr(name);
    out += ": ";
    out += py_str_repr(mask_tokens && is_token_header_name(name) ? std::string_view(kSecretMask)
                                                                  : std::string_view(value));
  }
  out += "}";
  return out;
}

ObelonServerRequest::ObelonServerRequest(std::string host_, std::string url_, bool secure_,
                                         bool connection_debug_, std::string request_method_,
                                         HeaderList request_headers_,
                                         std::optional<std::string> request_body_)
    : host(std::move(host_)),
      url(std::move(url_)),
      secure(secure_),
      connection_debug(connection_debug_),
      request_method(std::move(request_method_)),
      request_headers(std::move(request_headers_)),
      request_body(std::move(request_body_)) {}

ObelonServerResponse::ObelonServerResponse(std::string host_, std::string url_, bool secure_,
                                           bool connection_debug_, std::string request_method_,
                                           HeaderList request_headers_,
                                           std::optional<std::string> request_body_,
                                           int response_status_, std::string response_reason_,
                                           HeaderList response_headers_,
                                           std::optional<std::string> response_body_)
    : ObelonServerRequest(std::move(host_), std::move(url_), secure_, connection_debug_,
                          std::move(request_method_), std::move(request_headers_),
                          std::move(request_body_)),
      response_status(response_status_),
      response_reason(std::move(response_reason_)),
      response_headers(std::move(response_headers_)),
      response_body(std::move(response_body_)) {}

ObelonServerResponse ObelonServerResponse::from_request_data(const ObelonServerRequest& request_data,
                                                             int response_status,
                                                             std::string response_reason,
                                                             HeaderList response_headers,
                                                             std::optional<std::string> response_body) {
  return ObelonServerResponse(request_data.host, request_data.url, request_data.secure,
                              request_data.connection_debug, request_data.request_method,
                              request_data.request_headers, request_data.request_body,
                              response_status, std::move(response_reason),
                              std::move(response_headers), std::move(response_body));
}

ObelonServerResponse ObelonServerResponse::from_request_data_and_response(
    const ObelonServerRequest& request_data, ServerLiveReply& response) {
  const int status = response.status();
  std::optional<std::string> body;
  // Only these statuses carry a body the agent uses; any other body stays
  // unread on the connection, which the transport closes afterwards.
  if (status == 200 || status == 201 || status == 202) body = response.read_body();
  return from_request_data(request_data, status, response.reason(),
                           HeaderList::from_pairs(response.header_pairs()), std::move(body));
}

ObelonServerResponse ObelonServerResponse::from_cue_post_reply(const ObelonServerRequest& request_data,
                                                               ServerLiveReply& response) {
  const int status = response.status();
  if (status != 200 && status != 202) return from_request_data_and_response(request_data, response);
  std::optional<std::string> body;
  try {
    body = response.read_body();
  } catch (const std::exception&) {
    // The head carried the verdict: the post is accepted, without a body.
  }
  return from_request_data(request_data, status, response.reason(), HeaderList::from_pairs(response.header_pairs()),
                           std::move(body));
}

bool ObelonServerResponse::carries_server_token() const {
  return std::any_of(request_headers.begin(), request_headers.end(),
                     [](const HeaderList::Entry& e) { return ascii_iequals(e.first, kServerTokenHeaderName); });
}

std::string ObelonServerResponse::text_form() const {
  std::string out = "ObelonServerResponse(host=";
  out += host;
  out += ", url=";
  out += url;
  out += ", secure=";
  out += secure ? "True" : "False";
  out += ", connection_debug=";
  out += connection_debug ? "True" : "False";
  out += ", request_method=";
  out += request_method;
  out += ", request_headers=";
  out += request_headers.text_form(true);
  out += ", request_body=";
  out += optional_bytes_text(request_body);
  out += ", response_status=";
  out += std::to_string(response_status);
  out += ", response_reason=";
  out += response_reason;
  out += ", response_headers=";
  out += response_headers.text_form(false);
  out += ", response_body=";
  // The reply to an exchange that carried the server token is the issued
  // client token.
  out += carries_server_token() ? std::string(kSecretMask) : optional_bytes_text(response_body);
  out += ")";
  return out;
}

}  // namespace qor

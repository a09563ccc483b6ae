// The two records of one exchange with the management server, and the
// ordered header list both use.
//
// `ObelonServerRequest` is what is to be sent; `ObelonServerResponse` is the
// same seven fields followed by what came back (status 0, empty reason,
// empty headers and no body stand for a network failure). The records are
// passive values: they check and convert nothing. Their only behaviour is
// the two builders of a response and the response's text form, which masks
// both token header values and, for an exchange that carried the
// "Server-Token" header (the enrolment, whose reply holds the new client
// token), the reply body.
//
// `ServerLiveReply` is the transport's view of a reply on an open connection;
// a response handler turns it into a response record. The transport owns the
// reply and keeps it valid for the handler's call only.
//
// Values are not synchronised: share them read-only or copy them. Nothing
// here blocks except reading a live reply's body.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/qor_pytext.hpp"

namespace qor {

// Name of the header that carries the client token.
inline constexpr std::string_view kClientTokenHeaderName = "U-193jkp76-h298-1010-4328-60qf57458473";
// Name of the header that carries the enrolment record's server token.
inline constexpr std::string_view kServerTokenHeaderName = "Server-Token";
// What the text forms show in place of a secret.
inline constexpr std::string_view kSecretMask = "********";

// Whether a header name is one of the two token headers (letter case
// ignored, so no spelling of them escapes the mask).
bool is_token_header_name(std::string_view name);

// An ordered mapping of header name to value. Names are kept exactly as
// given; setting a name that is already present (same spelling) replaces
// its value in place, so the entry keeps the position of its first setting.
class HeaderList {
 public:
  using Entry = std::pair<std::string, std::string>;
  using const_iterator = std::vector<Entry>::const_iterator;

  HeaderList() = default;
  // Entries set one by one: a repeated name keeps its first place and its
  // last value.
  HeaderList(std::initializer_list<Entry> entries);

  // The mapping of a received header list: one entry per distinct name
  // (exact spelling), in order of first appearance, with the last value.
  static HeaderList from_pairs(const std::vector<Entry>& pairs);

  HeaderList& set(std::string name, std::string value);
  // Sets every entry of `other` in its order (the mapping's update()).
  HeaderList& merge(const HeaderList& other);
  // The value stored under exactly this name, or nullptr.
  const std::string* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  bool erase(std::string_view name);

  const std::vector<Entry>& entries() const { return entries_; }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // "{'Name': 'value', ...}"; "{}" when empty. With `mask_tokens`, the value
  // of either token header shows as the mask.
  std::string text_form(bool mask_tokens = true) const;

  bool operator==(const HeaderList&) const = default;

 private:
  std::vector<Entry> entries_;
};

// What is to be sent in one exchange.
struct ObelonServerRequest {
  std::string host;               // the endpoint's host (with its port where one is kept)
  std::string url;                // request target: the path and any "?query"
  bool secure = true;             // scheme https; the transport refuses false
  bool connection_debug = false;  // wire trace for this exchange
  std::string request_method;     // "GET" or "POST"
  HeaderList request_headers;     // sent in this order
  std::optional<std::string> request_body;  // bytes; none for GET

  ObelonServerRequest() = default;
  ObelonServerRequest(std::string host, std::string url, bool secure, bool connection_debug,
                      std::string request_method, HeaderList request_headers,
                      std::optional<std::string> request_body);
};

// The transport's view of a reply whose status line and headers have been
// read. Reading the body consumes it; read it at most once.
class ServerLiveReply {
 public:
  virtual ~ServerLiveReply() = default;
  virtual int status() const = 0;
  virtual std::string reason() const = 0;
  // The reply's (name, value) pairs in the order received.
  virtual const std::vector<HeaderList::Entry>& header_pairs() const = 0;
  // The whole body; empty when the reply has none. Throws on a transport
  // failure (the transport reports it as a network failure).
  virtual std::string read_body() = 0;
  // The body in pieces, for handlers that stream it to a file. The default
  // hands the whole body over at once.
  virtual void read_body_into(const std::function<void(std::string_view)>& sink) { sink(read_body()); }
  // The URL the reply came from, or none when the client cannot tell.
  virtual std::optional<std::string> url() const { return std::nullopt; }
};

// A request and what came back.
struct ObelonServerResponse : ObelonServerRequest, PyObject {
  int response_status = 0;
  std::string response_reason;
  HeaderList response_headers;
  std::optional<std::string> response_body;

  ObelonServerResponse() = default;
  ObelonServerResponse(std::string host, std::string url, bool secure, bool connection_debug,
                       std::string request_method, HeaderList request_headers,
                       std::optional<std::string> request_body, int response_status,
                       std::string response_reason, HeaderList response_headers,
                       std::optional<std::string> response_body = std::nullopt);

  // The request's seven fields, then the four given, unchanged.
  static ObelonServerResponse from_request_data(const ObelonServerRequest& request_data,
                                                int response_status, std::string response_reason,
                                                HeaderList response_headers,
                                                std::optional<std::string> response_body);

  // The default response handler: the body is read only for 200, 201 and
  // 202 (empty bytes when there is none); other statuses leave it unread and
  // none. Failures of the reply pass to the caller.
  static ObelonServerResponse from_request_data_and_response(const ObelonServerRequest& request_data,
                                                             ServerLiveReply& response);

  // The handler of a cue's post: the default one, but a 200 or 202 whose
  // body a failure of the transport cut (the exchange's deadline among
  // them) keeps its status, with no body.
  static ObelonServerResponse from_cue_post_reply(const ObelonServerRequest& request_data, ServerLiveReply& response);

  // Whether the request carried the "Server-Token" header, so the reply
  // body is a secret (the issued client token).
  bool carries_server_token() const;

  // "ObelonServerResponse(host=..., ..., response_body=...)" with secrets
  // masked. str() and repr() are the same text.
  std::string text_form() const;
  std::string py_repr() const override { return text_form(); }
  std::string py_type_name() const override { return "ObelonServerResponse"; }
};

// Runs once per completed exchange on the open connection and builds the
// response; the default is ObelonServerResponse::from_request_data_and_response.
using ServerResponseHandler =
    std::function<ObelonServerResponse(const ObelonServerRequest&, ServerLiveReply&)>;

}  // namespace qor

// Fakes shared by the prefilter and cue-sender tests: a server interface
// whose verbs answer scripted replies and record what they were asked.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/qor_ObelonServerInterface.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"

namespace qor::test {

// Never connects: every exchange of these tests is answered by the fake.
class RefusingConnectionFactory final : public HttpsConnectionFactory {
 public:
  // A code path that gets past the overridden verbs and asks for a connection ends here, with the
  // host in the message, instead of opening a socket.
  std::unique_ptr<HttpsConnection> make_connection(const std::string& host) const override {
    throw RuntimeError("no connection in this test: " + host);
  }
};

// The verbs fill this by aggregate initialization, so the field order is part of the contract: a
// field inserted in the middle shifts the values after it or stops the build.
struct FakeVerbCall {
  std::string verb;  // "get_client", "post_client", "try_request"
  std::string host;
  std::string url;
  bool secure = false;
  bool connection_debug = false;
  // Stays nullopt for "post_client", whose verb takes no headers, just as body stays nullopt for
  // "get_client".
  std::optional<HeaderList> headers;
  std::optional<std::string> body;
};

class FakeServerInterface final : public ObelonServerInterface {
 public:
  // prepared() runs while the base-class arguments are evaluated, so the User-Agent is already set
  // when the ObelonServerInterface constructor receives the settings. The value is written into
  // the caller's own object and stays there after the fake is gone.
  explicit FakeServerInterface(ObelonAgentSettings& settings, std::string fqdn = "127.0.0.1:8443")
      : ObelonServerInterface(prepared(settings), ServerEnrolment(std::move(fqdn), "server-token"), nullptr,
                              Seams{std::make_shared<RefusingConnectionFactory>(), nullptr}) {}

  // The User-Agent default asks the host's macOS facts, absent here.
  static ObelonAgentSettings& prepared(ObelonAgentSettings& settings) {
    settings.set("qor.Application.Http.UserAgentString", "OWK-Obelon-Agent/4.23.0 (test)");
    return settings;
  }

  // Replies handed out in order; the last one repeats. An empty script
  // answers the status-0 reply.
  void script(std::vector<ObelonServerResponse> replies) {
    // Replaces whatever was left of an earlier script. The recorded requests and the token flag
    // are kept.
    std::lock_guard<std::mutex> lock(mutex_);
    replies_.assign(replies.begin(), replies.end());
  }
  // With false, the two client-token verbs throw ClientTokenIsNone; _try_request does not look at
  // the flag.
  void set_has_token(bool has) {
    std::lock_guard<std::mutex> lock(mutex_);
    has_token_ = has;
  }
  // Runs inside every GET before it answers (tests block on it).
  void set_on_get(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    on_get_ = std::move(hook);
  }
  // Returns a copy, so a test can walk the list without the lock while other threads still append
  // to it.
  std::vector<FakeVerbCall> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

  ObelonServerResponse get_request_with_client_token(const std::string& host, const std::string& url, bool secure,
                                                     bool connection_debug, const ServerResponseHandler&,
                                                     const std::optional<HeaderList>& add_headers) override {
    // The hook is copied under the lock but run without it. A hook that blocks while mutex_ is
    // held would stall script(), requests() and the other verbs, and a hook that calls one of them
    // would deadlock.
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hook = on_get_;
    }
    if (hook) hook();
    // The call is recorded only once the hook has returned, so a GET still blocked in it does not
    // show in requests().
    return answer({"get_client", host, url, secure, connection_debug, add_headers, std::nullopt});
  }
  ObelonServerResponse post_request_with_client_token(const std::string& host, const std::string& url, bool secure,
                                                      bool connection_debug,
                                                      const std::string& request_body) override {
    return answer({"post_client", host, url, secure, connection_debug, std::nullopt, request_body});
  }
  ObelonServerResponse _try_request(const ObelonServerRequest& request, const ServerResponseHandler&) override {
    FakeVerbCall r{"try_request", request.host, request.url, request.secure, request.connection_debug,
                      request.request_headers, request.request_body};
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(r);
    return next_locked();
  }

 private:
  ObelonServerResponse answer(FakeVerbCall request) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the token check, so a refused call is still visible to the test. The throw
    // comes before next_locked() and uses up no reply.
    requests_.push_back(std::move(request));
    if (!has_token_) throw ClientTokenIsNone();
    return next_locked();
  }
  // The caller must hold mutex_; it is not recursive, so this method cannot take it again.
  ObelonServerResponse next_locked() {
    if (replies_.empty()) return ObelonServerResponse();
    ObelonServerResponse reply = replies_.front();
    // Scripted with statuses 503 and 200, the first call gets 503 and each later one gets 200,
    // because the last reply is never popped.
    if (replies_.size() > 1) replies_.pop_front();
    return reply;
  }

  mutable std::mutex mutex_;
  std::deque<ObelonServerResponse> replies_;
  std::vector<FakeVerbCall> requests_;
  bool has_token_ = true;
  std::function<void()> on_get_;
};

// Fills only the response fields. The reason stays "OK" for an error status too, unless the test
// passes another.
inline ObelonServerResponse make_reply(int status, HeaderList headers, std::optional<std::string> body,
                                       std::string reason = "OK") {
  ObelonServerResponse reply;
  reply.response_status = status;
  reply.response_reason = std::move(reason);
  reply.response_headers = std::move(headers);
  reply.response_body = std::move(body);
  return reply;
}

}  // namespace qor::test

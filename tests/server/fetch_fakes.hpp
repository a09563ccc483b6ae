// Fakes for the fetch tests: a connection factory that records every
// exchange and answers each with one scripted reply, a token source, and a
// server interface wired to both (no network).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/qor_ObelonServerInterface.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"

namespace qor::test {

struct FetchExchange {
  std::string host;
  int debuglevel = 0;
  std::string method;
  std::string target;
  HeaderList headers;
  std::optional<std::string> body;
};

struct FetchReply {
  int status = 200;
  std::string reason = "OK";
  std::vector<HeaderList::Entry> headers{{"Content-Type", "application/json"}};
  std::string body = "[]";
  bool fail = false;  // the connection breaks while the reply is read
};

class FetchRecordingFactory final : public HttpsConnectionFactory {
 public:
  void answer(FetchReply reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }
  FetchReply reply() const {
    std::lock_guard lock(mutex_);
    return reply_;
  }
  std::vector<FetchExchange> exchanges() const {
    std::lock_guard lock(mutex_);
    std::vector<FetchExchange> out;
    for (const auto& e : exchanges_) out.push_back(*e);
    return out;
  }
  std::unique_ptr<HttpsConnection> make_connection(const std::string& host) const override;

 private:
  mutable std::mutex mutex_;
  FetchReply reply_;
  mutable std::vector<std::shared_ptr<FetchExchange>> exchanges_;
};

class FetchRecordingConnection final : public HttpsConnection, public ServerLiveReply {
 public:
  FetchRecordingConnection(FetchReply reply, std::shared_ptr<FetchExchange> exchange)
      : reply_(std::move(reply)), exchange_(std::move(exchange)) {}
  void set_debuglevel(int level) override { exchange_->debuglevel = level; }
  void request(const std::string& method, const std::string& target, const HeaderList& headers,
               const std::optional<std::string>& body) override {
    exchange_->method = method;
    exchange_->target = target;
    exchange_->headers = headers;
    exchange_->body = body;
  }
  ServerLiveReply& getresponse() override {
    if (reply_.fail) throw std::runtime_error("connection reset");
    return *this;
  }
  void close() override {}
  int status() const override { return reply_.status; }
  std::string reason() const override { return reply_.reason; }
  const std::vector<HeaderList::Entry>& header_pairs() const override { return reply_.headers; }
  std::string read_body() override { return reply_.body; }

 private:
  FetchReply reply_;
  std::shared_ptr<FetchExchange> exchange_;
};

inline std::unique_ptr<HttpsConnection> FetchRecordingFactory::make_connection(const std::string& host) const {
  auto exchange = std::make_shared<FetchExchange>();
  exchange->host = host;
  std::lock_guard lock(mutex_);
  exchanges_.push_back(exchange);
  return std::make_unique<FetchRecordingConnection>(reply_, exchange);
}

class FetchTokenSource final : public ClientTokenSource {
 public:
  explicit FetchTokenSource(std::optional<std::string> token) : token_(std::move(token)) {}
  std::optional<std::string> get() override {
    std::lock_guard lock(mutex_);
    return token_;
  }
  void set(std::optional<std::string> token) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> token_;
};

inline constexpr const char* kFetchClientToken = "client-secret-77";
inline constexpr const char* kFetchUserAgent = "OWK-Obelon-Agent/4.23.0 Test";

// The settings, a recording factory and an interface for "obelon.example:8443".
struct FetchFixture {
  explicit FetchFixture(std::string fqdn = "obelon.example:8443")
      : tokens(std::make_shared<FetchTokenSource>(std::string(kFetchClientToken))) {
    settings.set("qor.Application.Http.UserAgentString", kFetchUserAgent);
    ObelonServerInterface::Seams seams;
    seams.connection_factory = factory;
    seams.client_token_manager_maker = [this](ObelonServerInterface&, const auto&) { return tokens; };
    server = std::make_shared<ObelonServerInterface>(settings, ServerEnrolment(std::move(fqdn), "server-token"),
                                                     nullptr, seams);
  }
  ObelonAgentSettings settings;
  std::shared_ptr<FetchRecordingFactory> factory = std::make_shared<FetchRecordingFactory>();
  std::shared_ptr<FetchTokenSource> tokens;
  std::shared_ptr<ObelonServerInterface> server;
};

}  // namespace qor::test

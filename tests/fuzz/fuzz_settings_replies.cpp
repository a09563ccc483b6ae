// Fuzzes the settings sync: the input is a hash reply, a NUL byte, then the
// body every settings query gets back. The settings object's stores land in
// a temporary folder; nothing goes to the network.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "server/qor_ObelonServerInterface.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"

namespace {

// The verbs are answered in the subclass; no connection is ever made.
class NoConnections : public qor::HttpsConnectionFactory {
 public:
  std::unique_ptr<qor::HttpsConnection> make_connection(const std::string&) const override {
    throw std::runtime_error("no connections here");
  }
};

class Tokens : public qor::ClientTokenSource {
 public:
  std::optional<std::string> get() override { return "fuzz-token"; }
};

class Sender : public qor::ServerCueSenderKind {
 public:
  void queue_cue(std::shared_ptr<const qor::CueSchema> cue) override { (void)cue->as_binary(); }
};

class Interface : public qor::ObelonServerInterface {
 public:
  using ObelonServerInterface::ObelonServerInterface;
  std::string value_reply;
  qor::ObelonServerResponse get_request_with_client_token(const std::string& host, const std::string& url, bool secure,
                                                          bool debug, const qor::ServerResponseHandler&,
                                                          const std::optional<qor::HeaderList>&) override {
    const qor::ObelonServerRequest request(host, url, secure, debug, "GET", {}, std::nullopt);
    return qor::ObelonServerResponse::from_request_data(request, 200, "OK", {}, value_reply);
  }
};

const std::string& temp_root() {
  static const std::string root = [] {
    char name[] = "/tmp/fuzz_settings_replies.XXXXXX";
    const char* made = ::mkdtemp(name);
    return std::string(made ? made : "/tmp");
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  qor::ObelonAgentSettings settings;
  settings.set("qor.Application.Http.UserAgentString", "OWK-Obelon-Agent/4.23.0 Fuzz");
  settings.set("qor.Application.Cues.Queue.Path", temp_root() + "/Cues");
  qor::ObelonServerInterface::Seams seams;
  seams.connection_factory = std::make_shared<NoConnections>();
  seams.client_token_manager_maker = [](qor::ObelonServerInterface&, const auto&) {
    return std::make_shared<Tokens>();
  };
  auto server = std::make_shared<Interface>(settings, qor::ServerEnrolment("127.0.0.1:9", "st"), nullptr, seams);
  auto sender = std::make_shared<Sender>();
  server->_cue_sender.store(sender);
  server->value_reply = split == std::string::npos ? "" : input.substr(split + 1);
  // The check logs and swallows every failure of one key; nothing may escape.
  server->_check_settings(input.substr(0, split));
  return 0;
}

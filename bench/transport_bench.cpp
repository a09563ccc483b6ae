// Exchanges per second for a 600-byte cue post, each over a fresh TLS
// connection (TCP connect, full handshake, request, reply, close) to the
// management-server double running as its own process on 127.0.0.1, next to
// the same verb against a recording connection factory: the difference is
// what the network and TLS cost, the latter what the verbs and
// _try_request cost above them.
//
// The double is the program "obelon-server-double" beside this benchmark,
// serving the development leaf of the build's "trust" folder; when either is
// missing the TLS benchmark reports an error and is skipped.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "server/qor_ObelonServerInterface.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kBenchToken = "bench-client-token";

class FixedToken : public qor::ClientTokenSource {
 public:
  std::optional<std::string> get() override { return std::string(kBenchToken); }
};

// A cue post body of exactly 600 bytes.
std::string cue_600() {
  std::string head =
      "[{\"id\": \"5b3c1f4e-8d2a-4c1b-9e0f-1a2b3c4d5e6f\", \"timestamp\": \"2026-12-16T10:00:00.250000+00:00\", "
      "\"data\": {\"pid\": 48213, \"name\": \"curl\", \"cmdline\": \"";
  const std::string tail = "\"}, \"version\": 1, \"facility\": \"qor.Process.Branch\"}]";
  head.append(600 - head.size() - tail.size(), 'a');
  return head + tail;
}

std::shared_ptr<qor::ObelonServerInterface> make_interface(qor::ObelonAgentSettings& settings, const std::string& host,
                                                           std::shared_ptr<const qor::HttpsConnectionFactory> factory) {
  settings.set("qor.Application.Http.UserAgentString", "OWK-Obelon-Agent/4.23.0 Bench");
  qor::ObelonServerInterface::Seams seams;
  seams.connection_factory = std::move(factory);
  seams.client_token_manager_maker = [](qor::ObelonServerInterface&, const auto&) { return std::make_shared<FixedToken>(); };
  return std::make_shared<qor::ObelonServerInterface>(settings, qor::ServerEnrolment(host, "bench-server-token"),
                                                      nullptr, seams);
}

void BM_CuePostOverFreshTlsConnection(benchmark::State& state) {
  qor::bench::BenchTempDir dir("qor-transport-bench");
  qor::bench::BenchDoubleProcess double_process(dir.path(), {"--client-token", kBenchToken});
  if (!double_process.error().empty()) {
    state.SkipWithError(double_process.error().c_str());
    return;
  }
  qor::ObelonAgentSettings settings;
  settings.set("qor.Application.Ssl.Certs.Path", double_process.ca_file().string());
  auto server = make_interface(settings, double_process.host(), nullptr);
  const std::string body = cue_600();
  for (auto _ : state) {
    const auto response =
        server->post_request_with_client_token(double_process.host(), "/api/collection/v2/data", true, false, body);
    if (response.response_status != 200) {
      state.SkipWithError(("status " + std::to_string(response.response_status)).c_str());
      break;
    }
    benchmark::DoNotOptimize(response.response_body);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CuePostOverFreshTlsConnection)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The verbs and _try_request over a connection that answers at once.
class InstantConnection : public qor::HttpsConnection, public qor::ServerLiveReply {
 public:
  void set_debuglevel(int) override {}
  void request(const std::string&, const std::string&, const qor::HeaderList&, const std::optional<std::string>&) override {}
  qor::ServerLiveReply& getresponse() override { return *this; }
  void close() override {}
  int status() const override { return 200; }
  std::string reason() const override { return "OK"; }
  const std::vector<qor::HeaderList::Entry>& header_pairs() const override { return headers_; }
  std::string read_body() override { return "{}"; }

 private:
  std::vector<qor::HeaderList::Entry> headers_{{"Content-Type", "application/json"}, {"Content-Length", "2"}};
};
class InstantFactory : public qor::HttpsConnectionFactory {
 public:
  std::unique_ptr<qor::HttpsConnection> make_connection(const std::string&) const override {
    return std::make_unique<InstantConnection>();
  }
};

void BM_CuePostAboveTheTransport(benchmark::State& state) {
  qor::ObelonAgentSettings settings;
  auto server = make_interface(settings, "obelon.example:8443", std::make_shared<InstantFactory>());
  const std::string body = cue_600();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        server->post_request_with_client_token("obelon.example:8443", "/api/collection/v2/data", true, false, body));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CuePostAboveTheTransport);

}  // namespace

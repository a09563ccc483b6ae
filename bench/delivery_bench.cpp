// Cue delivery against the management-server double running as its own
// process on 127.0.0.1, with the real libcurl transport (a fresh TLS
// connection per request), the client token manager, the settings check of
// every accepted reply and the disk queue:
//   - accepted posts per second, through post_cue_to_server and through the
//     whole transaction (try_transact_with_server: heartbeat restart, token,
//     post, filing, backlog check);
//   - a drain of 1000 backlog records, in records per second (the accepted
//     post that starts the drain is inside the timing, refilling the
//     backlog is not).
//
// The double is the program "obelon-server-double" beside this benchmark,
// serving the development leaf of the build's "trust" folder; when either is
// missing the benchmarks report an error and are skipped. Its settings equal
// the agent's defaults, so every reply's hash object is compared key by key
// and nothing is fetched. The agent's files (token, backlog, spool) live in
// a temporary folder; the host facts of the enrolment are fixed, so nothing
// is looked up on the network.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "cues/qor_CueSchema.hpp"
#include "server/qor_ObelonClientTokenManager.hpp"
#include "server/qor_ObelonServerInterface.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"
#include "storage/qor_Exporter.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kDeliveryBenchServerToken = "delivery-bench-server-token";
constexpr int kDeliveryBenchBacklog = 1000;

// Settings the double reports, each equal to the agent's default.
constexpr const char* kDeliveryBenchDoubleSettings =
    R"({"qor.Containment.Enabled": false, "qor.Application.Cues.Queue.MaxCount": 10000,
        "qor.Application.Cues.Queue.ChunkSize": 130, "qor.Application.Cues.Dismissed.MaxInBytes": 200000000,
        "qor.Exporting.Enabled": false})";

// The double with settings equal to the agent's defaults, its files in `dir`.
class DeliveryDoubleProcess : public qor::bench::BenchDoubleProcess {
 public:
  explicit DeliveryDoubleProcess(const fs::path& dir)
      : BenchDoubleProcess(dir, {"--settings", write_settings(dir), "--server-token", kDeliveryBenchServerToken}) {}

 private:
  static std::string write_settings(const fs::path& dir) {
    const std::string settings_file = (dir / "double-settings.json").string();
    std::ofstream(settings_file) << kDeliveryBenchDoubleSettings;
    return settings_file;
  }
};

class DeliveryBenchHeart : public qor::ServerHeartbeatKind {
 public:
  void defib() override {}
  void set_temp_timeout(double) override {}
};

// Counts settings-change reports: any means the double's settings and the
// agent's differ, and the figures would include fetches.
class DeliveryBenchSender : public qor::ServerCueSenderKind {
 public:
  int reports = 0;
  void queue_cue(std::shared_ptr<const qor::CueSchema>) override { ++reports; }
};

// One agent: settings with its files in the temporary folder, the exporter
// (switched off, as by default), the real token manager and transport.
class DeliveryBenchAgent {
 public:
  DeliveryBenchAgent() : double_process_(dir_.path()) {
    if (dir_.path().empty()) {
      error_ = "no temporary folder";
      return;
    }
    if (!double_process_.error().empty()) {
      error_ = double_process_.error();
      return;
    }
    settings_.set("qor.Application.Http.UserAgentString", "OWK-Obelon-Agent/4.23.0 Bench");
    settings_.set("qor.Application.Ssl.Certs.Path", double_process_.ca_file().string());
    settings_.set("qor.Application.Authorization.Token.Path", (dir_.path() / "tbf").string());
    settings_.set("qor.Application.Cues.Queue.Path", (dir_.path() / "Cues").string());
    settings_.set("qor.Application.Cues.Dismissed.Path", (dir_.path() / "Cache").string());
    settings_.set("qor.Exporting.Path", (dir_.path() / "Debug").string());
    exporter_ = std::make_unique<qor::Exporter>(settings_);

    qor::ObelonServerInterface::Seams seams;  // the real libcurl transport
    seams.client_token_manager_maker = [](qor::ObelonServerInterface& server, const auto& groups) {
      qor::ObelonClientTokenManager::Seams token_seams;
      qor::EnrolmentHostFacts facts;
      facts.fqdn = [] { return std::optional<std::string>("bench.corp.example"); };
      facts.operating_system = [] { return std::string("Darwin/23.4.0 (macOS 14.4 Sonoma; Build 23E214; x86_64)"); };
      facts.ipv4_addresses = [] { return std::vector<std::string>{"127.0.0.1"}; };
      facts.application_version = [] { return std::string("OWK-Obelon-Agent/4.23.0"); };
      token_seams.host_facts = std::move(facts);
      return qor::ObelonClientTokenManager::make_for(server, groups, std::move(token_seams));
    };
    agent = std::make_shared<qor::ObelonServerInterface>(
        settings_, qor::ServerEnrolment(double_process_.host(), kDeliveryBenchServerToken), exporter_.get(), seams);
    agent->heart.store(heart_);
    agent->_cue_sender.store(sender_);
    // Enrols, and takes up (an absent) earlier backlog, before any timing.
    if (!agent->try_transact_with_server(cue())) error_ = "the first cue was not accepted";
  }

  const std::string& error() const { return error_; }
  bool settings_reported() const { return sender_->reports != 0; }

  // A cue of about 300 bytes, as the process instruments send them.
  std::shared_ptr<qor::CueSchema> cue() {
    return std::make_shared<qor::CueSchema>(
        "qor.Process.Branch", 1,
        qor::Json{{"pid", 48213 + ++made_},
                  {"name", "curl"},
                  {"cmdline", "/usr/bin/curl --silent --output /tmp/x https://updates.corp.example/channel/stable"},
                  {"ppid", 1}});
  }

 private:
  qor::bench::BenchTempDir dir_{"qor-delivery-bench"};
  DeliveryDoubleProcess double_process_;
  qor::ObelonAgentSettings settings_;
  std::unique_ptr<qor::Exporter> exporter_;
  std::shared_ptr<DeliveryBenchHeart> heart_ = std::make_shared<DeliveryBenchHeart>();
  std::shared_ptr<DeliveryBenchSender> sender_ = std::make_shared<DeliveryBenchSender>();
  std::string error_;
  int made_ = 0;

 public:
  std::shared_ptr<qor::ObelonServerInterface> agent;
};

void BM_DeliveryAcceptedPost(benchmark::State& state) {
  DeliveryBenchAgent bench;
  if (!bench.error().empty()) {
    state.SkipWithError(bench.error().c_str());
    return;
  }
  const auto cue = bench.cue();
  for (auto _ : state) {
    if (bench.agent->post_cue_to_server(*cue) != qor::ObelonCuePostResult::Accepted) {
      state.SkipWithError("a post was not accepted");
      break;
    }
  }
  if (bench.settings_reported()) state.SkipWithError("the double's settings differ from the agent's");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeliveryAcceptedPost)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_DeliveryAcceptedTransaction(benchmark::State& state) {
  DeliveryBenchAgent bench;
  if (!bench.error().empty()) {
    state.SkipWithError(bench.error().c_str());
    return;
  }
  for (auto _ : state) {
    if (!bench.agent->try_transact_with_server(bench.cue())) {
      state.SkipWithError("a transaction was not accepted");
      break;
    }
  }
  if (bench.settings_reported()) state.SkipWithError("the double's settings differ from the agent's");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeliveryAcceptedTransaction)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_DeliveryBacklogDrain1000(benchmark::State& state) {
  DeliveryBenchAgent bench;
  if (!bench.error().empty()) {
    state.SkipWithError(bench.error().c_str());
    return;
  }
  std::vector<std::string> records;
  for (int i = 0; i < kDeliveryBenchBacklog; ++i) records.push_back(bench.cue()->as_binary());
  for (auto _ : state) {
    state.PauseTiming();
    for (const std::string& record : records) bench.agent->_queue_cue(record, true);
    const auto trigger = bench.cue();
    state.ResumeTiming();
    const bool accepted = bench.agent->try_transact_with_server(trigger);
    if (!accepted || bench.agent->_byte_cue_deep_queue) {
      state.SkipWithError("the backlog was not drained");
      break;
    }
  }
  if (bench.settings_reported()) state.SkipWithError("the double's settings differ from the agent's");
  state.SetItemsProcessed(state.iterations() * kDeliveryBenchBacklog);
}
BENCHMARK(BM_DeliveryBacklogDrain1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

// Tip sets: parsing a 100 000-entry body (text lines and a JSON list) and
// the provider's query over four installed sets of 100 000 entries (a hit
// in the last set, a miss), beside a Python peer (bench/peers/tipset_peer.py)
// measured in the same run: BM_TipSetVersusPython reports both figures and
// the speed-up (peer time / ours). Logging stays above debug, as in the
// agent's normal runs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/qor_json.hpp"
#include "bench_peer.hpp"
#include "common/qor_logging.hpp"
#include "cues/qor_TipSetProviderInstrument.hpp"

namespace {

constexpr int kTipSetEntries = 100000;

std::string tipset_address(int prefix, int i) {
  return std::to_string(prefix) + "." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
         std::to_string(i & 255);
}

const std::string& text_body() {
  static const std::string body = [] {
    std::string out;
    for (int i = 0; i < kTipSetEntries; ++i) {
      if (i) out += '\n';
      out += tipset_address(10, i);
    }
    return out;
  }();
  return body;
}

const std::string& json_body() {
  static const std::string body = [] {
    std::string out = "[";
    for (int i = 0; i < kTipSetEntries; ++i) {
      if (i) out += ", ";
      out += '"' + tipset_address(10, i) + '"';
    }
    return out + "]";
  }();
  return body;
}

std::shared_ptr<qor::TipSetProviderInstrument> four_set_provider() {
  qor::root_logger().set_level(qor::WARNING);
  auto provider = std::make_shared<qor::TipSetProviderInstrument>();
  qor::TipSetList list;
  for (int k = 0; k < 4; ++k) {
    std::vector<std::string> entries;
    entries.reserve(kTipSetEntries);
    for (int i = 0; i < kTipSetEntries; ++i) entries.push_back(tipset_address(10 + k, i));
    list.push_back(std::make_shared<const qor::TipSet>("set" + std::to_string(k), "Set " + std::to_string(k),
                                                       std::string("/s"), qor::TipSetBody(std::move(entries))));
  }
  provider->_install_tipset_list(std::move(list));
  return provider;
}

const std::string kHit = tipset_address(13, kTipSetEntries - 1);
const std::string kMiss = "192.0.2.1";

void BM_TipSetTextParse(benchmark::State& state) {
  const std::string& body = text_body();
  for (auto _ : state) benchmark::DoNotOptimize(qor::_text_parser(body));
  state.SetItemsProcessed(state.iterations() * kTipSetEntries);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_TipSetTextParse)->Unit(benchmark::kMillisecond);

void BM_TipSetJsonParse(benchmark::State& state) {
  const std::string& body = json_body();
  for (auto _ : state) benchmark::DoNotOptimize(qor::_json_parser(body));
  state.SetItemsProcessed(state.iterations() * kTipSetEntries);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_TipSetJsonParse)->Unit(benchmark::kMillisecond);

void BM_TipSetQueryAll(benchmark::State& state) {
  const auto provider = four_set_provider();
  const std::string& address = state.range(0) ? kHit : kMiss;
  for (auto _ : state) benchmark::DoNotOptimize(provider->query_all(address));
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) ? "hit in the last set" : "miss");
}
BENCHMARK(BM_TipSetQueryAll)->Arg(1)->Arg(0);

// The least time per call of five runs of `rounds` calls, in nanoseconds.
double best_ns(const std::function<void()>& operation, int rounds) {
  double best = 0.0;
  for (int repeat = 0; repeat < 5; ++repeat) {
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) operation();
    const double figure =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - started).count() / rounds;
    if (repeat == 0 || figure < best) best = figure;
  }
  return best;
}

std::string tipset_peer_script() {
  if (const char* given = std::getenv("QOR_TIPSET_PEER")) return given;
  return (std::filesystem::path(__FILE__).parent_path() / "peers" / "tipset_peer.py").string();
}

void BM_TipSetVersusPython(benchmark::State& state) {
  for (auto _ : state) {
    const auto provider = four_set_provider();
    const double text_ns = best_ns([] { benchmark::DoNotOptimize(qor::_text_parser(text_body())); }, 3);
    const double json_ns = best_ns([] { benchmark::DoNotOptimize(qor::_json_parser(json_body())); }, 3);
    const double hit_ns = best_ns([&] { benchmark::DoNotOptimize(provider->query_all(kHit)); }, 200000);
    const double miss_ns = best_ns([&] { benchmark::DoNotOptimize(provider->query_all(kMiss)); }, 200000);

    const std::string command = "/usr/bin/python3 " + tipset_peer_script() + " " + std::to_string(kTipSetEntries);
    std::string output;
    qor::Json figures = qor::bench::run_peer_command(command, &output);
    if (figures.is_discarded()) {
      state.SkipWithError(("the Python peer failed: " + output).c_str());
      return;
    }
    const auto report = [&](const char* name, double ours, const char* key) {
      const double theirs = figures[key].get<double>();
      state.counters[std::string(name) + "_ours_ns"] = ours;
      state.counters[std::string(name) + "_python_ns"] = theirs;
      state.counters[std::string(name) + "_speedup"] = theirs / ours;
    };
    report("text_parse", text_ns, "text_parse_ns");
    report("json_parse", json_ns, "json_parse_ns");
    report("query_hit", hit_ns, "query_hit_ns");
    report("query_miss", miss_ns, "query_miss_ns");
  }
}
BENCHMARK(BM_TipSetVersusPython)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// Cue JSON on the process-branch cues bench/peers/cue_corpus.py writes
// (about 2.7 KB of output each, non-ASCII names, quotes, backslashes and
// control characters to escape): json_dumps of the one-element list a cue
// is sent as, and CueSchema::as_json of the same cue, in bytes of output per
// second. BM_CueJsonVersusPeer measures both and json.dumps on the same
// cues (bench/peers/json_dumps.py) in turns, seven rounds, and reports the
// medians and the ratios (ours / json.dumps); it also checks that both
// sides wrote the same number of bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_peer.hpp"
#include "bench_support.hpp"
#include "cues/qor_CueSchema.hpp"

namespace {

struct CueCorpus {
  std::string file;
  std::vector<qor::Json> lists;  // each cue as the one-element list it is sent as
  std::vector<std::shared_ptr<qor::CueSchema>> cues;
  std::string error;
};

const CueCorpus& corpus() {
  static qor::bench::BenchTempDir dir("qor-cue-json-bench");
  static const CueCorpus loaded = [] {
    CueCorpus c;
    c.file = (dir.path() / "cues.jsonl").string();
    const std::string command = "/usr/bin/python3 " + qor::bench::shell_quote(qor::bench::peer_path("cue_corpus.py")) +
                                " " + qor::bench::shell_quote(c.file);
    if (std::system(command.c_str()) != 0) {
      c.error = "bench/peers/cue_corpus.py failed";
      return c;
    }
    std::ifstream in(c.file);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      const qor::Json cue = qor::json_loads(line);
      c.lists.push_back(qor::Json::array({cue}));
      c.cues.push_back(qor::CueSchema::from_dict(cue));
    }
    if (c.cues.empty()) c.error = "no cues in " + c.file;
    return c;
  }();
  return loaded;
}

std::size_t dumps_round(const CueCorpus& c) {
  std::size_t bytes = 0;
  for (const auto& list : c.lists) {
    std::string text = qor::json_dumps(list);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  return bytes;
}

std::size_t as_json_round(const CueCorpus& c) {
  std::size_t bytes = 0;
  for (const auto& cue : c.cues) {
    std::string text = cue->as_json();
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  return bytes;
}

void BM_CueJsonDumpsCorpus(benchmark::State& state) {
  const CueCorpus& c = corpus();
  if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
  std::size_t bytes = 0;
  for (auto _ : state) bytes += dumps_round(c);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["cue_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations() * c.cues.size());
}
BENCHMARK(BM_CueJsonDumpsCorpus);

void BM_CueAsJsonCorpus(benchmark::State& state) {
  const CueCorpus& c = corpus();
  if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
  std::size_t bytes = 0;
  for (auto _ : state) bytes += as_json_round(c);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_CueAsJsonCorpus);

// Megabytes of output per CPU second of `round`, the best of five runs of
// `rounds` rounds (as the peer reports).
template <class Round>
double mb_per_cpu_s(Round round, int rounds, std::size_t* round_bytes) {
  *round_bytes = round();
  double best = 0;
  for (int run = 0; run < 5; ++run) {
    const double started = qor::bench::thread_cpu_us();
    for (int i = 0; i < rounds; ++i) benchmark::DoNotOptimize(round());
    const double seconds = (qor::bench::thread_cpu_us() - started) / 1e6;
    best = std::max(best, static_cast<double>(*round_bytes) * rounds / seconds / 1e6);
  }
  return best;
}

void BM_CueJsonVersusPeer(benchmark::State& state) {
  const CueCorpus& c = corpus();
  if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
  for (auto _ : state) {
    std::vector<double> dumps, as_json, peer;
    std::size_t dumps_bytes = 0, as_json_bytes = 0;
    for (int round = 0; round < 7; ++round) {
      dumps.push_back(mb_per_cpu_s([&] { return dumps_round(c); }, 400, &dumps_bytes));
      as_json.push_back(mb_per_cpu_s([&] { return as_json_round(c); }, 400, &as_json_bytes));
      const qor::Json figures = qor::bench::run_peer({qor::bench::peer_path("json_dumps.py"), c.file, "200"});
      if (figures.is_discarded()) return state.SkipWithError("the json.dumps peer failed");
      if (figures["round_bytes"].get<std::size_t>() != dumps_bytes || dumps_bytes != as_json_bytes)
        return state.SkipWithError("ours and json.dumps wrote different byte counts");
      peer.push_back(figures["mb_per_s"].get<double>());
    }
    const double peer_mb = qor::bench::median(peer);
    state.counters["json_dumps_MBps"] = qor::bench::median(dumps);
    state.counters["as_json_MBps"] = qor::bench::median(as_json);
    state.counters["python_MBps"] = peer_mb;
    state.counters["json_dumps_ratio"] = qor::bench::median(dumps) / peer_mb;
    state.counters["as_json_ratio"] = qor::bench::median(as_json) / peer_mb;
    state.counters["cue_bytes"] = static_cast<double>(dumps_bytes) / static_cast<double>(c.cues.size());
  }
}
BENCHMARK(BM_CueJsonVersusPeer)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

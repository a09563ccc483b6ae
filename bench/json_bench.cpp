// json_dumps against nlohmann's own dump on a cue-sized value: a one-element
// list holding a process-branch cue with a nested process record.
#include <benchmark/benchmark.h>

#include "common/qor_json.hpp"

namespace {

qor::Json process_branch_cue() {
  using qor::Json;
  Json process = Json::object();
  process["pid"] = 48213;
  process["ppid"] = 1;
  process["name"] = "curl";
  process["exe"] = "/usr/bin/curl";
  process["cmdline"] = Json::array({"/usr/bin/curl", "-sS", "--max-time", "30", "-o", "/tmp/r\xc3\xa9sum\xc3\xa9.pdf",
                                    "https://downloads.example.net/files/report?id=4711&lang=fr"});
  process["cwd"] = "/Users/j\xc3\xbcrgen/Documents";
  process["username"] = "j\xc3\xbcrgen";
  process["uid"] = 501;
  process["gid"] = 20;
  process["create_time"] = 1622548800.25;
  process["status"] = "running";
  process["terminal"] = "/dev/ttys003";
  process["num_threads"] = 4;
  process["cpu_percent"] = 0.7;
  process["memory_rss"] = 9437184;
  process["memory_vms"] = 4310843392ULL;
  process["nice"] = 0;
  process["is_signed"] = true;
  process["signing_id"] = "com.apple.curl";
  process["team_id"] = nullptr;
  process["sha256"] = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  Json connections = Json::array();
  for (int i = 0; i < 3; ++i) {
    connections.push_back({{"fd", 5 + i},
                           {"family", "AF_INET"},
                           {"type", "SOCK_STREAM"},
                           {"laddr", {{"ip", "192.168.1.23"}, {"port", 51234 + i}}},
                           {"raddr", {{"ip", "93.184.216.34"}, {"port", 443}}},
                           {"status", "ESTABLISHED"}});
  }
  process["connections"] = connections;

  Json data = Json::object();
  data["reason"] = "Branch of a watched parent \xe2\x80\x94 \"curl\" fetched a file";
  data["process"] = process;
  data["parent_name"] = "zsh";
  data["depth"] = 2;

  Json cue = Json::object();
  cue["id"] = "0b5e6f2a-9c1d-4f3e-8a27-5d4c3b2a1908";
  cue["timestamp"] = "2021-06-01T12:00:00.250000+00:00";
  cue["data"] = data;
  cue["version"] = 2;
  cue["facility"] = "qor.ProcessBranch";
  return Json::array({cue});
}

void BM_JsonDumpsPlain(benchmark::State& state) {
  const qor::Json cue = process_branch_cue();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = qor::json_dumps(cue);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_JsonDumpsPlain);

void BM_JsonDumpsPrettySorted(benchmark::State& state) {
  const qor::Json cue = process_branch_cue();
  qor::JsonDumpOptions options;
  options.indent = 4;
  options.sort_keys = true;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = qor::json_dumps(cue, options);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_JsonDumpsPrettySorted);

void BM_JsonDumpsCompactSorted(benchmark::State& state) {
  const qor::Json cue = process_branch_cue();
  const qor::JsonDumpOptions options = qor::json_compact_options(true);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = qor::json_dumps(cue, options);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_JsonDumpsCompactSorted);

// Reference: the library's writer (not used for wire text; no Python forms).
void BM_NlohmannDump(benchmark::State& state) {
  const qor::Json cue = process_branch_cue();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = cue.dump(-1, ' ', true);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_NlohmannDump);

void BM_JsonLoads(benchmark::State& state) {
  const std::string text = qor::json_dumps(process_branch_cue());
  for (auto _ : state) benchmark::DoNotOptimize(qor::json_loads(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonLoads);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string text = qor::json_dumps(process_branch_cue());
  for (auto _ : state) benchmark::DoNotOptimize(qor::Json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse);

}  // namespace

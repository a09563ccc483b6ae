// Cue prefilter and cue sender costs:
//   BM_PrefilterFindMatch     find_match over a process-sized cue with 20
//                             enabled definitions of its facility, two paths
//                             each, none claiming it (every definition runs)
//   BM_PrefilterJsonPathAlone the same 40 path evaluations with the
//                             evaluator alone (parse and find)
//   BM_SenderQueueAndTick     queue_cue plus one tick that takes the cue,
//                             with no prefilter and no delivery
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "common/qor_json.hpp"
#include "common/qor_jsonpath.hpp"
#include "cues/qor_CuePrefilteringProviderInstrument.hpp"
#include "cues/qor_CueSendingInstrumentSupport.hpp"

namespace {

using qor::Json;

// A process record as process auditing reports it.
Json process_cue_data() {
  Json connections = Json::array();
  for (int i = 0; i < 4; ++i) {
    connections.push_back({{"fd", 10 + i},
                           {"family", 2},
                           {"type", 1},
                           {"laddr", {{"ip", "192.168.1.20"}, {"port", 50000 + i}}},
                           {"raddr", {{"ip", "93.184.216." + std::to_string(30 + i)}, {"port", 443}}},
                           {"status", "ESTABLISHED"}});
  }
  Json parent = {{"pid", 311},
                 {"name", "zsh"},
                 {"exe", "/bin/zsh"},
                 {"cmdline", Json::array({"-zsh"})},
                 {"username", "alice"},
                 {"create_time", 1700000000.25}};
  return {{"pid", 4242},
          {"ppid", 311},
          {"name", "python3"},
          {"exe", "/usr/local/bin/python3"},
          {"cmdline", Json::array({"/usr/local/bin/python3", "-m", "http.server", "--bind", "0.0.0.0", "8000"})},
          {"cwd", "/Users/alice/projects/site"},
          {"username", "alice"},
          {"status", "running"},
          {"create_time", 1700000123.5},
          {"num_threads", 6},
          {"memory_info", {{"rss", 21848064}, {"vms", 420000000}}},
          {"cpu_percent", 0.0},
          {"environ_count", 31},
          {"connections", connections},
          {"parent", parent},
          {"children", Json::array({{{"pid", 4250}, {"name", "sh"}}, {{"pid", 4251}, {"name", "curl"}}})},
          {"signature", {{"signed", false}, {"team_id", nullptr}}},
          {"sha256", std::string(64, 'a')}};
}

const std::vector<std::pair<std::string, std::string>>& paths_and_patterns() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"$.Data.name", "^nc$"},          {"$.Data.exe", "/tmp/"},
      {"$.Data.cmdline", "reverse"},    {"$.Data.cwd", "^/private/var"},
      {"$.Data.username", "^root$"},    {"$.Data.parent.name", "^launchd$"},
      {"$.Data.parent.exe", "/tmp/"},   {"$.Data.connections[*].raddr.port", "^4444$"},
      {"$.Data.children[*].name", "osascript"}, {"$.Data.sha256", "^0{64}$"},
      {"$..ip", "^10\\.66\\."},         {"$.Hostname", "honeypot"},
  };
  return table;
}

// 20 enabled definitions of the facility, two paths each; the first path of
// each matches the cue, the second does not, so every definition is tried.
Json definitions() {
  Json list = Json::array();
  const auto& table = paths_and_patterns();
  for (int i = 0; i < 20; ++i) {
    const auto& second = table[static_cast<std::size_t>(i) % table.size()];
    list.push_back({{"Id", "def-" + std::to_string(i)},
                    {"FriendlyName", "Definition " + std::to_string(i)},
                    {"Enabled", true},
                    {"EventType", "qor.Auditing.Process.New"},
                    {"Groups", Json::array({{{"JsonPath", "$.Data.pid"}, {"Regexes", "4242"}},
                                            {{"JsonPath", second.first}, {"Regexes", second.second}}})}});
  }
  return list;
}

void BM_PrefilterFindMatch(benchmark::State& state) {
  auto prefilter = std::make_shared<qor::CuePrefilteringProviderInstrument>();
  prefilter->set_hostname_source([] { return std::string("mac-build-01"); });
  prefilter->_publish_definitions(definitions());
  const auto cue = std::make_shared<qor::CueSchema>("qor.Auditing.Process.New", 2, process_cue_data());
  for (auto _ : state) benchmark::DoNotOptimize(prefilter->find_match(cue));
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("cues");
}
BENCHMARK(BM_PrefilterFindMatch);

void BM_PrefilterJsonPathAlone(benchmark::State& state) {
  const Json event = {{"Hostname", "mac-build-01"}, {"Data", process_cue_data()}};
  const auto& table = paths_and_patterns();
  std::vector<std::string> texts = {"$.Data.pid"};
  for (const auto& [path, pattern] : table) texts.push_back(path);
  for (auto _ : state) {
    std::size_t found = 0;
    // The query evaluates each distinct path once: 13 of them for 20 definitions.
    for (const std::string& text : texts) found += qor::JsonPath::parse(text).find(event).size();
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("cue-equivalents");
}
BENCHMARK(BM_PrefilterJsonPathAlone);

void BM_SenderQueueAndTick(benchmark::State& state) {
  auto sender = std::make_shared<qor::CueSendingInstrumentSupport>();
  sender->set_interval_seconds(3600);  // the periodic thread stays idle
  sender->begin();
  const auto cue = std::make_shared<qor::CueSchema>("qor.Auditing.Process.New", 2, process_cue_data());
  for (auto _ : state) {
    sender->queue_cue(cue);
    (*sender)();
  }
  state.SetItemsProcessed(state.iterations());
  sender->cease(3.0);
}
BENCHMARK(BM_SenderQueueAndTick);

}  // namespace

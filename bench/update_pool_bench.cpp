// Self-update and worker pools beside their Python peers, in the same run:
//
// BM_UpdateCheck: one update check without network on a 200-member archive
// with a 64 KiB script: unpack into a fresh versioned folder (each member
// synced and renamed into place, which the peer does not do), find the
// script, verify its signature (RSA-2048, PKCS#1 v1.5 SHA-256), make it
// executable, remove the folder. The peer (bench/peers/update_check.py)
// does the same with zipfile and python3-cryptography. Counters: us per
// check, the peer's, and peer/ours (the speed-up).
//
// BM_PoolRoundTrip: one submission awaited at a time on a pool of two
// worker processes (the tools program "qor-pool-worker" beside the
// benchmark), against multiprocessing.Pool(2) (bench/peers/
// pool_round_trip.py). Counters: round trips per second, the peer's, and
// ours/peer.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "../tests/support/qor_update_archives.hpp"
#include "bench_support.hpp"
#include "common/qor_filetools.hpp"
#include "common/qor_json.hpp"
#include "common/qor_ziptools.hpp"
#include "instruments/qor_ObelonAgentUpdateInstrument.hpp"
#include "platform/qor_WorkerPool.hpp"
#include "server/qor_pinning.hpp"

namespace {

namespace fs = std::filesystem;

std::string peer_path(const char* name) { return (fs::path(__FILE__).parent_path() / "peers" / name).string(); }

std::string run_peer(const std::string& command) {
  FILE* peer = ::popen(command.c_str(), "r");
  std::string output;
  if (!peer) return output;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, peer)) output.append(buf, n);
  if (::pclose(peer) != 0) return "";
  return output;
}

std::string public_pem(const std::string& base64) {
  return qor::decode_trust_constant(base64);
}

void BM_UpdateCheck(benchmark::State& state) {
  qor::bench::BenchTempDir dir("qor-update-bench");
  const auto& keys = qor::test::UpdateKeyPair::instance();
  std::string script = "#!/bin/sh\n";
  // Numbered lines: an archive member that repeats one line over and over
  // unpacks to more than 200 times its size and is refused.
  for (int line = 1; script.size() < 64 * 1024; ++line) {
    script += "echo 'line " + std::to_string(line) + " of the update script, which does nothing at all'\n";
  }
  std::vector<qor::test::ZipMember> members;
  for (int i = 0; i < 198; ++i) members.push_back({"payload/file-" + std::to_string(i) + ".bin", std::string(2048, 'a' + i % 26)});
  members.push_back({"update.sh", script});
  members.push_back({"update.sh.sig", keys.sign(script)});
  const fs::path archive = dir.path() / "owk_obelon_agent-9.zip";
  {
    std::ofstream out(archive, std::ios::binary);
    out << qor::test::make_zip(members);
  }
  const fs::path pem = dir.path() / "update-public.pem";
  {
    std::ofstream out(pem);
    out << public_pem(keys.public_base64());
  }
  auto instrument = std::make_shared<qor::ObelonAgentUpdateInstrument>();
  instrument->set_update_public_key_for_testing(keys.public_base64());
  int n = 0;
  for (auto _ : state) {
    const fs::path folder = dir.path() / ("v" + std::to_string(n++));
    fs::create_directory(folder);
    qor::extract_zip_confined(archive.string(), folder.string());
    std::string found;
    for (const auto& e : fs::directory_iterator(folder)) {
      const std::string name = e.path().filename().string();
      if (name == "update.cmd" || name == "update.sh") {
        found = name;
        break;
      }
    }
    const std::string path = (folder / found).string();
    if (!instrument->_verify_update_script_authenticity(path)) {
      state.SkipWithError("the script did not verify");
      break;
    }
    qor::make_executable(path);
    fs::remove_all(folder);
  }
  const std::string output =
      run_peer("python3 " + peer_path("update_check.py") + " " + archive.string() + " " + pem.string() + " 30");
  qor::Json peer;
  try {
    peer = qor::Json::parse(output);
  } catch (...) {
  }
  if (!peer.is_object()) {
    state.SkipWithError("the update-check peer failed (install python3-cryptography)");
    return;
  }
  state.counters["peer_us_per_check"] = peer["us_per_check"].get<double>();
  state.counters["us_per_check"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["check_rate"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["peer_check_rate"] = 1e6 / peer["us_per_check"].get<double>();
}
BENCHMARK(BM_UpdateCheck)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

void BM_PoolRoundTrip(benchmark::State& state) {
  const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "qor-pool-worker";
  if (!fs::exists(program)) {
    state.SkipWithError("no qor-pool-worker beside the benchmark");
    return;
  }
  qor::WorkerPoolOptions options;
  options.processes = 2;
  if (state.range(0) > 0) options.maxtasksperchild = static_cast<int>(state.range(0));
  options.program = program.string();
  qor::WorkerPool pool(options);
  const qor::Json package = {{"ScriptBlockText", "Write-Host hello"}, {"n", 1}};
  for (int i = 0; i < 50; ++i) pool.apply_async("echo", qor::Json::array({package}))->get(10);
  for (auto _ : state) {
    benchmark::DoNotOptimize(pool.apply_async("echo", qor::Json::array({package}))->get(10));
  }
  pool.close();
  pool.join(10);
  state.counters["round_trips_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  const std::string output = run_peer("python3 " + peer_path("pool_round_trip.py") + " 2000");
  qor::Json peer;
  try {
    peer = qor::Json::parse(output);
  } catch (...) {
  }
  if (!peer.is_object()) {
    state.SkipWithError("the multiprocessing peer failed");
    return;
  }
  state.counters["peer_round_trips_per_second"] = peer["round_trips_per_second"].get<double>();
}
BENCHMARK(BM_PoolRoundTrip)->Arg(12)->Arg(0)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

}  // namespace

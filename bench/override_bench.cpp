// Reading and applying one local override file of 20 entries: the text
// layers, the signature check (the PEM key parsed for every file, as the
// agent does), the decryption, the container checks and 20 affixed
// overrides, beside a Python peer of the same layers with
// python3-cryptography (bench/peers/override_peer.py) in the same run.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "../tests/support/qor_override_files.hpp"
#include "bench_peer.hpp"
#include "bench_support.hpp"
#include "common/qor_json.hpp"
#include "settings/qor_ObelonAgentLocalSettingsOverrideAuditing.hpp"
#include "settings/qor_signed_envelope.hpp"

namespace {

double override_bench_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

struct OverrideBenchFile {
  qor::bench::BenchTempDir dir{"qor-override-bench"};
  qor::EvpPkeyPtr signer = qor::test::make_rsa_key(2048);
  std::string public_pem = qor::test::public_pem_of(signer.get());
  std::string aes = std::string(32, '\x42');
  std::string path = (dir.path() / "bench.also").string();

  OverrideBenchFile() {
    qor::Json overrides = qor::Json::object();
    for (int i = 0; i < 20; ++i) {
      overrides["qor.Bench.Key" + std::to_string(i)] = i % 2 ? qor::Json("value-" + std::to_string(i)) : qor::Json(i);
    }
    const qor::Json container = {{"activation", "2020-01-01T00:00:00Z"},
                                 {"expiration", "2999-01-01T00:00:00+00:00"},
                                 {"overrides", overrides}};
    std::ofstream(path) << qor::test::override_file_text(signer.get(), aes, qor::json_dumps(container));
    std::ofstream(dir.path() / "public.pem") << public_pem;
    std::string hex;
    for (unsigned char c : aes) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", c);
      hex += two;
    }
    std::ofstream(dir.path() / "aes.hex") << hex;
  }
};

std::size_t read_and_apply(const OverrideBenchFile& file, qor::ObelonAgentSettings& settings,
                           const qor::LoggingModule& logger) {
  const qor::EvpPkeyPtr key = qor::load_pem_public_key_for_verify_with_rsa(file.public_pem);
  const qor::OverrideContainer container = qor::read_override_container(file.path, key.get(), file.aes, &logger);
  std::size_t entries = 0;
  qor::apply_override_container(settings, container, logger, [&](const qor::OverrideEntry&) {
    ++entries;
    return true;
  });
  return entries;
}

void BM_OverrideFileReadAndApply(benchmark::State& state) {
  OverrideBenchFile file;
  qor::ObelonAgentSettings settings;
  const qor::LoggingModule logger("qor_override_bench");
  for (auto _ : state) benchmark::DoNotOptimize(read_and_apply(file, settings, logger));
}
BENCHMARK(BM_OverrideFileReadAndApply)->Unit(benchmark::kMicrosecond);

// The steps apart: the PEM key, reading and checking the file, affixing.
void BM_OverrideFilePemKey(benchmark::State& state) {
  OverrideBenchFile file;
  for (auto _ : state) benchmark::DoNotOptimize(qor::load_pem_public_key_for_verify_with_rsa(file.public_pem));
}
BENCHMARK(BM_OverrideFilePemKey)->Unit(benchmark::kMicrosecond);

void BM_OverrideFileReadOnly(benchmark::State& state) {
  OverrideBenchFile file;
  const qor::EvpPkeyPtr key = qor::load_pem_public_key_for_verify_with_rsa(file.public_pem);
  for (auto _ : state) benchmark::DoNotOptimize(qor::read_override_container(file.path, key.get(), file.aes));
}
BENCHMARK(BM_OverrideFileReadOnly)->Unit(benchmark::kMicrosecond);

void BM_OverrideFileApplyOnly(benchmark::State& state) {
  OverrideBenchFile file;
  qor::ObelonAgentSettings settings;
  const qor::LoggingModule logger("qor_override_bench");
  const qor::EvpPkeyPtr key = qor::load_pem_public_key_for_verify_with_rsa(file.public_pem);
  const qor::OverrideContainer container = qor::read_override_container(file.path, key.get(), file.aes);
  for (auto _ : state) qor::apply_override_container(settings, container, logger, nullptr);
}
BENCHMARK(BM_OverrideFileApplyOnly)->Unit(benchmark::kMicrosecond);

void BM_OverrideFileVersusPython(benchmark::State& state) {
  OverrideBenchFile file;
  qor::ObelonAgentSettings settings;
  const qor::LoggingModule logger("qor_override_bench");
  const std::string script = (std::filesystem::path(__FILE__).parent_path() / "peers" / "override_peer.py").string();
  for (auto _ : state) {
    constexpr int kRounds = 200;
    read_and_apply(file, settings, logger);
    double ours = 0;
    for (int repeat = 0; repeat < 5; ++repeat) {
      const double started = override_bench_cpu_us();
      for (int i = 0; i < kRounds; ++i) read_and_apply(file, settings, logger);
      const double figure = (override_bench_cpu_us() - started) / kRounds;
      ours = repeat == 0 ? figure : std::min(ours, figure);
    }
    const std::string command = "/usr/bin/python3 " + script + " " + file.path + " " +
                                (file.dir.path() / "public.pem").string() + " " +
                                (file.dir.path() / "aes.hex").string() + " " + std::to_string(kRounds);
    std::string output;
    qor::Json figures = qor::bench::run_peer_command(command, &output);
    if (figures.is_discarded() || figures["entries"] != 20) {
      state.SkipWithError(("the Python peer failed (install python3-cryptography): " + output).c_str());
      return;
    }
    const double theirs = figures["us_per_file"].get<double>();
    state.counters["ours_us_per_file"] = ours;
    state.counters["python_us_per_file"] = theirs;
    state.counters["speedup"] = theirs / ours;
  }
}
BENCHMARK(BM_OverrideFileVersusPython)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

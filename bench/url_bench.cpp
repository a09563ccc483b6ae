// The cost of url_from_str: a cached lookup of an endpoint text against a
// fresh parse of the same text.
#include <benchmark/benchmark.h>

#include <string>

#include "server/qor_urltools.hpp"

namespace {

const std::string kEndpoint = "https://obelon.example:8443/api/collection/v2/data";

void BM_UrlFromStrCached(benchmark::State& state) {
  qor::url_from_str(kEndpoint);
  for (auto _ : state) benchmark::DoNotOptimize(qor::url_from_str(kEndpoint));
}
BENCHMARK(BM_UrlFromStrCached);

void BM_UrlParseUncached(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qor::parse_url(kEndpoint));
}
BENCHMARK(BM_UrlParseUncached);

// Eight threads looking up the same text contend for the cache's mutex.
void BM_UrlFromStrCachedThreads(benchmark::State& state) {
  qor::url_from_str(kEndpoint);
  for (auto _ : state) benchmark::DoNotOptimize(qor::url_from_str(kEndpoint));
}
BENCHMARK(BM_UrlFromStrCachedThreads)->Threads(4);

}  // namespace

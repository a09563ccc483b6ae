// The disk queue against the least a durable queue must do: each iteration
// pushes 1000 records of 600 bytes and pops them again. "Raw" appends the
// same framed bytes with one write each to one file and reads them back
// with two reads each. "SaveEachPush" adds a state save after every push,
// as the cue backlog does. Chunk sizes 130 (the backlog's) and 100000.
// Between iterations the files go back to empty, outside the timing.
// BM_DiskQueueVersusPeer times ours, the raw loop and queuelib's
// FifoDiskQueue (bench/peers/queuelib_queue.py, Debian's python3-queuelib)
// in turns, seven rounds, and reports the medians in push+pop pairs per
// second and the ratios of the time per pair (ours / raw loop).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "bench_peer.hpp"
#include "storage/qor_FifoDiskQueue.hpp"

namespace {

constexpr int kRecords = 1000;
constexpr std::size_t kRecordBytes = 600;

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qor-bench-queue-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void run_queue(benchmark::State& state, bool save_each_push) {
  ScratchDir scratch;
  const std::int64_t chunksize = state.range(0);
  qor::FifoDiskQueue queue((scratch.path() / "q").string(), chunksize, kRecords + 1, std::int64_t{1} << 40);
  const std::string record(kRecordBytes, 'c');
  for (auto _ : state) {
    for (int i = 0; i < kRecords; ++i) {
      queue.push(record);
      if (save_each_push) queue._saveinfo(queue.info());
    }
    for (int i = 0; i < kRecords; ++i) benchmark::DoNotOptimize(queue.pop());
    state.PauseTiming();
    queue._pop_chunk();  // popped empty: starts afresh in an empty next chunk
    queue.save();        // which deletes the spent one
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  queue.close();
}

void BM_DiskQueuePushPop(benchmark::State& state) { run_queue(state, false); }
void BM_DiskQueuePushPopSaveEachPush(benchmark::State& state) { run_queue(state, true); }

void BM_RawFramedAppendAndRead(benchmark::State& state) {
  ScratchDir scratch;
  const std::string path = (scratch.path() / "raw").string();
  const int out = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string framed(4, '\0');
  framed[2] = static_cast<char>(kRecordBytes >> 8);
  framed[3] = static_cast<char>(kRecordBytes & 0xff);
  framed.append(kRecordBytes, 'c');
  char header[4];
  std::string payload(kRecordBytes, '\0');
  for (auto _ : state) {
    for (int i = 0; i < kRecords; ++i) {
      if (::write(out, framed.data(), framed.size()) != static_cast<ssize_t>(framed.size()))
        state.SkipWithError("write");
    }
    for (int i = 0; i < kRecords; ++i) {
      if (::read(in, header, sizeof header) != 4) state.SkipWithError("read");
      const std::size_t n = (static_cast<unsigned char>(header[2]) << 8) | static_cast<unsigned char>(header[3]);
      if (::read(in, payload.data(), n) != static_cast<ssize_t>(n)) state.SkipWithError("read");
      benchmark::DoNotOptimize(payload.data());
    }
    state.PauseTiming();
    if (::ftruncate(out, 0) != 0 || ::lseek(in, 0, SEEK_SET) != 0) state.SkipWithError("reset");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  ::close(in);
  ::close(out);
}

// Push+pop pairs per second of `rounds` rounds of 1000 records, the best
// of five runs (as the peer reports).
template <class Round>
double pairs_per_s(Round round, int rounds) {
  double best = 0;
  for (int run = 0; run < 5; ++run) {
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) round();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    best = std::max(best, kRecords * rounds / seconds);
  }
  return best;
}

void BM_DiskQueueVersusPeer(benchmark::State& state) {
  ScratchDir scratch;
  const std::string record(kRecordBytes, 'c');
  const std::string raw_path = (scratch.path() / "raw").string();
  const int out = ::open(raw_path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  const int in = ::open(raw_path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string framed(4, '\0');
  framed[2] = static_cast<char>(kRecordBytes >> 8);
  framed[3] = static_cast<char>(kRecordBytes & 0xff);
  framed.append(kRecordBytes, 'c');
  bool failed = false;
  const auto raw_round = [&] {
    char header[4];
    char payload[kRecordBytes];
    for (int i = 0; i < kRecords; ++i)
      failed |= ::write(out, framed.data(), framed.size()) != static_cast<ssize_t>(framed.size());
    for (int i = 0; i < kRecords; ++i) {
      failed |= ::read(in, header, sizeof header) != 4;
      failed |= ::read(in, payload, kRecordBytes) != static_cast<ssize_t>(kRecordBytes);
      benchmark::DoNotOptimize(payload);
    }
    failed |= ::ftruncate(out, 0) != 0 || ::lseek(in, 0, SEEK_SET) != 0;
  };
  for (auto _ : state) {
    for (const std::int64_t chunksize : {std::int64_t{130}, std::int64_t{100000}}) {
      qor::FifoDiskQueue queue((scratch.path() / ("q" + std::to_string(chunksize))).string(), chunksize, kRecords + 1,
                               std::int64_t{1} << 40);
      const auto queue_round = [&] {
        for (int i = 0; i < kRecords; ++i) queue.push(record);
        for (int i = 0; i < kRecords; ++i) benchmark::DoNotOptimize(queue.pop());
      };
      std::vector<double> ours, raw, peer;
      for (int round = 0; round < 7; ++round) {
        ours.push_back(pairs_per_s(queue_round, 10));
        raw.push_back(pairs_per_s(raw_round, 10));
        const qor::Json figures = qor::bench::run_peer(
            {qor::bench::peer_path("queuelib_queue.py"), scratch.path().string(), std::to_string(chunksize), "10"});
        if (figures.is_discarded()) return state.SkipWithError("the queuelib peer failed (install python3-queuelib)");
        peer.push_back(figures["pairs_per_s"].get<double>());
      }
      queue.close();
      const std::string tag = "_" + std::to_string(chunksize);
      using qor::bench::median;
      state.counters["ours_pairs_s" + tag] = median(ours);
      state.counters["raw_pairs_s" + tag] = median(raw);
      state.counters["queuelib_pairs_s" + tag] = median(peer);
      state.counters["time_vs_raw" + tag] = median(raw) / median(ours);
      state.counters["rate_vs_queuelib" + tag] = median(ours) / median(peer);
    }
  }
  if (failed) state.SkipWithError("a raw read or write failed");
  ::close(in);
  ::close(out);
}

}  // namespace

BENCHMARK(BM_DiskQueueVersusPeer)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawFramedAppendAndRead)->UseRealTime();
BENCHMARK(BM_DiskQueuePushPop)->Arg(130)->Arg(100000)->UseRealTime();
BENCHMARK(BM_DiskQueuePushPopSaveEachPush)->Arg(130)->Arg(100000)->UseRealTime();

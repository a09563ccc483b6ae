// The disk queue against the least a durable queue must do: each iteration
// pushes 1000 records of 600 bytes and pops them again. "Raw" appends the
// same framed bytes with one write each to one file and reads them back
// with two reads each. "SaveEachPush" adds a state save after every push,
// as the cue backlog does. Chunk sizes 130 (the backlog's) and 100000.
// Between iterations the files go back to empty, outside the timing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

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
    queue._pop_chunk();  // empty at a later position: back to an empty chunk 0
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

}  // namespace

BENCHMARK(BM_RawFramedAppendAndRead)->UseRealTime();
BENCHMARK(BM_DiskQueuePushPop)->Arg(130)->Arg(100000)->UseRealTime();
BENCHMARK(BM_DiskQueuePushPopSaveEachPush)->Arg(130)->Arg(100000)->UseRealTime();

// Shared helpers for the tests: temporary directories, polling waits and
// environment overrides. Test code only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <algorithm>

namespace qor::test {

// A fresh directory under $TMPDIR, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Polls `condition` until it holds or `deadline` passes; true when it held.
// The default deadline is generous: a slow or loaded machine (sanitizers,
// `scripts/test.sh --slow`) gets there too; only a wait that never ends
// runs it out.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds deadline = std::chrono::seconds(60),
                std::chrono::milliseconds step = std::chrono::milliseconds(5));

// Sets (or with nullopt unsets) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A one-way gate: threads wait until some test step opens it.
class Gate {
 public:
  void open() {
    {
      std::lock_guard<std::mutex> lock(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A thread-safe, ordered record of what happened, for order assertions.
class Journal {
 public:
  void add(std::string entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  bool has(const std::string& entry) const {
    const auto e = entries();
    return std::find(e.begin(), e.end(), entry) != e.end();
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// A port on 127.0.0.1 held for the test's own listeners: the socket is
// bound with SO_REUSEADDR and never listens, so a connection to the port is
// refused until a listener of the test (which sets SO_REUSEADDR too) takes
// it, and no other process's bind(0) or connect() can take the port while
// the test lets it go and binds it again. A port that was bound and closed
// would be free for any concurrent test to take.
class ReservedPort {
 public:
  ReservedPort();
  ~ReservedPort();
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

// Reads a disk-queue folder as the format's other reader does, which
// repairs nothing: "info.json" gives the chunk size and the tail and head
// positions, the head chunk and every chunk from the tail on must exist,
// and the records come from the tail's offset, each a 4-byte big-endian
// length and its bytes. Throws std::runtime_error naming what is missing or
// short; returns the records, oldest first.
std::vector<std::string> read_queue_folder_strictly(const std::filesystem::path& folder);

}  // namespace qor::test

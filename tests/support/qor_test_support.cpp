/*
 * Gives tests scratch directories, scoped environment changes, polling, whole-file access, a
 * strict disk-queue reader and a held port. The directory, environment and port helpers acquire in
 * the constructor and give back in the destructor, so scope sets how long each lasts. The queue
 * reader takes chunk file names from FifoDiskQueue but parses positions and records itself.
 */
#include "support/qor_test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/qor_json.hpp"
#include "storage/qor_FifoDiskQueue.hpp"

namespace qor::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp replaces the six X characters in place, so the template must be a writable string; an
  // empty TMPDIR counts as unset.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qor-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds deadline,
                std::chrono::milliseconds step) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    // One last check after the deadline counts a condition that came true during the final sleep.
    if (std::chrono::steady_clock::now() >= end) return condition();
    std::this_thread::sleep_for(step);
  }
  return true;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is copied before setenv, which may invalidate the pointer getenv returned.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) setenv(name_.c_str(), value->c_str(), 1);
  else unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_) setenv(name_.c_str(), old_->c_str(), 1);
  else unsetenv(name_.c_str());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::vector<std::string> read_queue_folder_strictly(const std::filesystem::path& folder) {
  const auto need = [&](const std::filesystem::path& path) {
    if (!std::filesystem::is_regular_file(path)) throw std::runtime_error("missing " + path.filename().string());
    return read_file(path);
  };
  const Json info = json_loads(need(folder / "info.json"));
  const std::int64_t chunksize = info.at("chunksize").get<std::int64_t>();
  std::int64_t chunk = info.at("tail").at(0).get<std::int64_t>();
  std::int64_t count = info.at("tail").at(1).get<std::int64_t>();
  std::size_t offset = info.at("tail").at(2).get<std::size_t>();
  const std::int64_t head_chunk = info.at("head").at(0).get<std::int64_t>();
  const std::int64_t head_count = info.at("head").at(1).get<std::int64_t>();
  const auto chunk_path = [&](std::int64_t n) { return folder / FifoDiskQueue::chunk_name(n); };
  need(chunk_path(head_chunk));
  std::string bytes = need(chunk_path(chunk));
  std::vector<std::string> records;
  // Positions count records within a chunk. With chunksize 3, tail (0, 2) and head (1, 1), one
  // record comes from chunk 0, the rollover gives (1, 0), one more is read and the loop ends at
  // (1, 1). Equal positions return no records.
  while (chunk < head_chunk || (chunk == head_chunk && count < head_count)) {
    if (offset + 4 > bytes.size()) throw std::runtime_error("short header in " + chunk_path(chunk).filename().string());
    std::size_t length = 0;
    // The unsigned cast stops bytes from 0x80 up being sign-extended; 00 00 01 02 gives 258.
    for (int i = 0; i < 4; ++i) length = length << 8 | static_cast<unsigned char>(bytes[offset + i]);
    if (offset + 4 + length > bytes.size()) throw std::runtime_error("short record in " + chunk_path(chunk).filename().string());
    records.push_back(bytes.substr(offset + 4, length));
    offset += 4 + length;
    if (++count == chunksize) {
      ++chunk;
      count = 0;
      offset = 0;
      // Loaded even when the head stands at its start, so a full last chunk still needs its
      // successor on disk.
      bytes = need(chunk_path(chunk));
    }
  }
  return records;
}

ReservedPort::ReservedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("ReservedPort: socket: ") + std::strerror(errno));
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // close may change errno, and the destructor does not run when the constructor throws, so the
    // error is saved and the descriptor closed here.
    const int error = errno;
    ::close(fd_);
    throw std::runtime_error(std::string("ReservedPort: cannot hold a port on 127.0.0.1: ") + std::strerror(error));
  }
  port_ = ntohs(address.sin_port);
}

ReservedPort::~ReservedPort() { ::close(fd_); }

}  // namespace qor::test

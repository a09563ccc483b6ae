#include "platform/qor_MemoryStats.hpp"

#include "platform/qor_DefaultInstance.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>

#include "common/qor_errors.hpp"
#include "platform/qor_ProcFs.hpp"

namespace qor {
namespace {

// "Name:   1234 kB" lines -> name -> bytes.
std::map<std::string, std::uint64_t, std::less<>> parse_kb_lines(std::string_view text) {
  std::map<std::string, std::uint64_t, std::less<>> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::size_t i = colon + 1;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::uint64_t v = 0;
    auto r = std::from_chars(line.data() + i, line.data() + line.size(), v);
    if (r.ec != std::errc()) continue;
    std::string_view unit = line.substr(static_cast<std::size_t>(r.ptr - line.data()));
    while (!unit.empty() && unit.front() == ' ') unit.remove_prefix(1);
    if (unit == "kB") v *= 1024;
    out.emplace(std::string(line.substr(0, colon)), v);
  }
  return out;
}

[[noreturn]] void raise_os_error(const std::string& path) {
  int err = errno;
  throw OSError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'");
}

}  // namespace

SystemMemory parse_meminfo(std::string_view text) {
  auto v = parse_kb_lines(text);
  auto get = [&](std::string_view k) {
    auto it = v.find(k);
    return it == v.end() ? std::uint64_t{0} : it->second;
  };
  if (v.find("MemTotal") == v.end()) throw ValueError("MemTotal missing from meminfo");
  SystemMemory m;
  m.total = get("MemTotal");
  m.free = get("MemFree");
  m.buffers = get("Buffers");
  m.cached = get("Cached") + get("SReclaimable");
  m.available = v.find("MemAvailable") != v.end() ? get("MemAvailable") : m.free + m.buffers + m.cached;
  if (m.available > m.total) m.available = m.total;
  m.used = m.total - m.available;
  m.percent = m.total ? static_cast<double>(m.used) * 100.0 / static_cast<double>(m.total) : 0.0;
  return m;
}

std::optional<std::uint64_t> parse_status_rss(std::string_view text) {
  auto v = parse_kb_lines(text);
  auto it = v.find("VmRSS");
  if (it == v.end()) return std::nullopt;
  return it->second;
}

SystemMemory LinuxMemoryStats::system_memory() const {
  auto text = procfs::read_file("/proc/meminfo");
  if (!text) raise_os_error("/proc/meminfo");
  return parse_meminfo(*text);
}

std::optional<std::uint64_t> LinuxMemoryStats::self_rss() const {
  auto text = procfs::read_file("/proc/self/status");
  if (!text) raise_os_error("/proc/self/status");
  return parse_status_rss(*text);
}

namespace {
DefaultInstance<MemoryStats, LinuxMemoryStats> g_default_memory_stats;
}  // namespace

std::shared_ptr<MemoryStats> default_memory_stats() { return g_default_memory_stats.get(); }

void set_default_memory_stats_for_testing(std::shared_ptr<MemoryStats> stats) { g_default_memory_stats.set_for_testing(std::move(stats)); }

}  // namespace qor

#include "platform/qor_MemoryStats.hpp"

#include "platform/qor_DefaultInstance.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>

#include "common/qor_errors.hpp"
#include "common/qor_filetools.hpp"
#include "platform/qor_ProcFs.hpp"

namespace qor {
namespace {

// "Name:   1234 kB" lines -> name -> bytes.
std::map<std::string, std::uint64_t, std::less<>> parse_kb_lines(std::string_view text) {
  std::map<std::string, std::uint64_t, std::less<>> out;
  for (const std::string_view line : procfs::lines(text)) {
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

// The number after a "name " at the start of a /proc/vmstat line, 0 when absent.
std::uint64_t vmstat_count(std::string_view text, std::string_view name) {
  for (const std::string_view line : procfs::lines(text)) {
    if (line.size() <= name.size() || line.substr(0, name.size()) != name || line[name.size()] != ' ') continue;
    std::size_t i = name.size();
    while (i < line.size() && line[i] == ' ') ++i;
    std::uint64_t value = 0;
    if (std::from_chars(line.data() + i, line.data() + line.size(), value).ec == std::errc()) return value;
  }
  return 0;
}

std::string read_or_raise(const char* path) {
  auto text = procfs::read_file(path);
  if (!text) raise_os_error(errno, path);
  return std::move(*text);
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

SwapMemory parse_swap_memory(std::string_view meminfo, std::string_view vmstat, long page_size) {
  const auto v = parse_kb_lines(meminfo);
  const auto total = v.find("SwapTotal");
  const auto free = v.find("SwapFree");
  if (total == v.end() || free == v.end()) throw ValueError("SwapTotal or SwapFree is missing from /proc/meminfo");
  const std::uint64_t page = page_size > 0 ? static_cast<std::uint64_t>(page_size) : 4096;
  SwapMemory m;
  m.total = total->second;
  m.free = std::min(free->second, m.total);
  m.used = m.total - m.free;
  m.sin = vmstat_count(vmstat, "pswpin") * page;
  m.sout = vmstat_count(vmstat, "pswpout") * page;
  return m;
}

SystemMemory LinuxMemoryStats::system_memory() const { return parse_meminfo(read_or_raise("/proc/meminfo")); }

SwapMemory LinuxMemoryStats::swap_memory() const {
  return parse_swap_memory(read_or_raise("/proc/meminfo"), read_or_raise("/proc/vmstat"), ::sysconf(_SC_PAGESIZE));
}

std::optional<std::uint64_t> LinuxMemoryStats::self_rss() const {
  return parse_status_rss(read_or_raise("/proc/self/status"));
}

QOR_DEFINE_DEFAULT_INSTANCE(MemoryStats, LinuxMemoryStats, default_memory_stats, set_default_memory_stats_for_testing)

}  // namespace qor

#include "platform/qor_NetworkCounters.hpp"

#include "platform/qor_DefaultInstance.hpp"

#include <net/if.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include "common/qor_errors.hpp"
#include "common/qor_filetools.hpp"
#include "common/qor_pytext.hpp"
#include "platform/qor_ProcFs.hpp"

namespace qor {

std::vector<InterfaceCounters> parse_proc_net_dev(std::string_view text) {
  std::vector<InterfaceCounters> out;
  for (const std::string_view line : procfs::lines(text)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    if (name.empty() || name.find('|') != std::string_view::npos) continue;
    std::uint64_t v[16] = {};
    std::size_t i = colon + 1;
    int n = 0;
    for (; n < 16; ++n) {
      while (i < line.size() && line[i] == ' ') ++i;
      auto r = std::from_chars(line.data() + i, line.data() + line.size(), v[n]);
      if (r.ec != std::errc()) break;
      i = static_cast<std::size_t>(r.ptr - line.data());
    }
    if (n < 16) continue;
    // Receive: bytes packets errs drop fifo frame compressed multicast;
    // transmit: bytes packets errs drop fifo colls carrier compressed.
    InterfaceCounters c;
    c.name = std::string(name);
    c.bytes_recv = v[0];
    c.packets_recv = v[1];
    c.errin = v[2];
    c.dropin = v[3];
    c.bytes_sent = v[8];
    c.packets_sent = v[9];
    c.errout = v[10];
    c.dropout = v[11];
    out.push_back(std::move(c));
  }
  return out;
}

InterfaceCounters sum_counters(const std::vector<InterfaceCounters>& per_interface) {
  InterfaceCounters t;
  for (const auto& c : per_interface) {
    t.bytes_sent += c.bytes_sent;
    t.bytes_recv += c.bytes_recv;
    t.packets_sent += c.packets_sent;
    t.packets_recv += c.packets_recv;
    t.errin += c.errin;
    t.errout += c.errout;
    t.dropin += c.dropin;
    t.dropout += c.dropout;
  }
  return t;
}

namespace {

std::map<std::string, unsigned> kernel_interface_indices() {
  std::map<std::string, unsigned> out;
  if (struct if_nameindex* list = if_nameindex()) {
    for (const struct if_nameindex* i = list; i->if_index != 0 && i->if_name; ++i) out.emplace(i->if_name, i->if_index);
    if_freenameindex(list);
  }
  return out;
}

}  // namespace

LinuxNetworkCounters::LinuxNetworkCounters(std::string path, IndexSource indices)
    : path_(std::move(path)), indices_(indices ? std::move(indices) : IndexSource(kernel_interface_indices)) {}

std::vector<InterfaceCounters> LinuxNetworkCounters::per_interface() const {
  auto text = procfs::read_file(path_);
  if (!text) {
    throw OSError(os_error_text(errno, path_));
  }
  std::vector<InterfaceCounters> out = parse_proc_net_dev(*text);
  const std::map<std::string, unsigned> indices = indices_();
  for (InterfaceCounters& c : out) {
    if (auto it = indices.find(c.name); it != indices.end()) c.index = it->second;
  }
  return out;
}

QOR_DEFINE_DEFAULT_INSTANCE(NetworkCounters, LinuxNetworkCounters, default_network_counters, set_default_network_counters_for_testing)

}  // namespace qor

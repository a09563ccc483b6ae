// Traffic counters of the host's network interfaces (bytes, packets, errors
// and drops in each direction), per interface and summed.
//
// The Linux implementation parses /proc/net/dev and takes each interface's
// index from the kernel's list of interfaces, read right after; the parser
// is a pure function over text. Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qor {

struct InterfaceCounters {
  std::string name;  // empty for the totals
  // The interface's index, which stays when the interface is renamed; 0
  // when not known (and for the totals).
  unsigned index = 0;
  std::uint64_t bytes_sent = 0, bytes_recv = 0;
  std::uint64_t packets_sent = 0, packets_recv = 0;
  std::uint64_t errin = 0, errout = 0;
  std::uint64_t dropin = 0, dropout = 0;
  friend bool operator==(const InterfaceCounters&, const InterfaceCounters&) = default;
};

// Parses the /proc/net/dev text (two heading lines, then one line per
// interface); malformed lines are skipped.
std::vector<InterfaceCounters> parse_proc_net_dev(std::string_view text);
// The sum of `per_interface` (name left empty).
InterfaceCounters sum_counters(const std::vector<InterfaceCounters>& per_interface);

class NetworkCounters {
 public:
  virtual ~NetworkCounters() = default;
  // Per interface in the system's order. Raises OSError when unreadable.
  virtual std::vector<InterfaceCounters> per_interface() const = 0;
  InterfaceCounters totals() const { return sum_counters(per_interface()); }
};

class LinuxNetworkCounters : public NetworkCounters {
 public:
  // Interface name -> index; the kernel's list by default.
  using IndexSource = std::function<std::map<std::string, unsigned>()>;
  explicit LinuxNetworkCounters(std::string path = "/proc/net/dev", IndexSource indices = nullptr);
  std::vector<InterfaceCounters> per_interface() const override;

 private:
  std::string path_;
  IndexSource indices_;
};

std::shared_ptr<NetworkCounters> default_network_counters();
void set_default_network_counters_for_testing(std::shared_ptr<NetworkCounters> counters);

}  // namespace qor

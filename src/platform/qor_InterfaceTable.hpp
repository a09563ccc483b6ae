// The host's network interfaces and their addresses, in the order the
// system's enumeration (getifaddrs) gives them.
//
// Every interface the system reports is listed, also one without any
// address; link-layer addresses (MAC) appear with family kFamilyLink.
// Stateless and thread-safe; each call enumerates afresh.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qor {

// The family value of link-layer address records (AF_PACKET here).
extern const int kFamilyLink;

// One address of one interface.
struct InterfaceAddress {
  int family = 0;        // AF_INET, AF_INET6, kFamilyLink, ...
  std::string address;   // "127.0.0.1", "::1", "00:11:22:33:44:55"
  std::optional<std::string> netmask;    // "255.0.0.0", "ffff:ffff:ffff:ffff::"
  std::optional<std::string> broadcast;  // or the peer of a point-to-point link
  friend bool operator==(const InterfaceAddress&, const InterfaceAddress&) = default;
};

struct NetworkInterface {
  std::string name;
  std::vector<InterfaceAddress> addresses;
  friend bool operator==(const NetworkInterface&, const NetworkInterface&) = default;
};

class InterfaceTable {
 public:
  virtual ~InterfaceTable() = default;
  // Interfaces in first-seen order, each with its addresses in enumeration
  // order. Raises OSError when the system enumeration fails.
  virtual std::vector<NetworkInterface> interfaces() const = 0;
};

class LinuxInterfaceTable : public InterfaceTable {
 public:
  std::vector<NetworkInterface> interfaces() const override;
};

// The process-wide table (the real one unless a test installed another).
std::shared_ptr<InterfaceTable> default_interface_table();
// Test hook: install a table; nullptr restores the real one.
void set_default_interface_table_for_testing(std::shared_ptr<InterfaceTable> table);

}  // namespace qor

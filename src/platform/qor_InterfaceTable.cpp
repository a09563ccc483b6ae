#include "platform/qor_InterfaceTable.hpp"

#include "platform/qor_DefaultInstance.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/qor_errors.hpp"
#include "common/qor_filetools.hpp"

namespace qor {

const int kFamilyLink = AF_PACKET;

namespace {

std::optional<std::string> address_text(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  switch (sa->sa_family) {
    case AF_INET: {
      const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
      if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return std::nullopt;
      return std::string(text);
    }
    case AF_INET6: {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
      if (!inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) return std::nullopt;
      std::string out(text);
      // A link-local address names its interface, as the system tools show it.
      if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr) && in6->sin6_scope_id != 0) {
        char name[IF_NAMESIZE] = {};
        if (if_indextoname(in6->sin6_scope_id, name)) out += std::string("%") + name;
      }
      return out;
    }
    case AF_PACKET: {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(sa);
      std::string out;
      for (int i = 0; i < ll->sll_halen && i < 8; ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, i ? ":%02x" : "%02x", ll->sll_addr[i]);
        out += byte;
      }
      if (ll->sll_halen == 0) out = "00:00:00:00:00:00";
      return out;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

std::vector<NetworkInterface> LinuxInterfaceTable::interfaces() const {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) {
    throw OSError(os_error_text(errno));
  }
  std::vector<NetworkInterface> out;
  for (ifaddrs* a = head; a; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const NetworkInterface& i) { return i.name == a->ifa_name; });
    if (it == out.end()) {
      out.push_back({a->ifa_name, {}});
      it = out.end() - 1;
    }
    if (a->ifa_addr == nullptr) continue;
    auto address = address_text(a->ifa_addr);
    if (!address) continue;
    InterfaceAddress rec;
    rec.family = a->ifa_addr->sa_family;
    rec.address = *address;
    if (rec.family != AF_PACKET) {
      rec.netmask = address_text(a->ifa_netmask);
      if (rec.netmask) {
        auto pct = rec.netmask->find('%');
        if (pct != std::string::npos) rec.netmask->resize(pct);
      }
    }
    if (a->ifa_flags & (IFF_BROADCAST | IFF_POINTOPOINT)) rec.broadcast = address_text(a->ifa_ifu.ifu_broadaddr);
    if (rec.family == AF_PACKET && rec.broadcast == rec.address) rec.broadcast.reset();
    it->addresses.push_back(std::move(rec));
  }
  freeifaddrs(head);
  return out;
}

QOR_DEFINE_DEFAULT_INSTANCE(InterfaceTable, LinuxInterfaceTable, default_interface_table, set_default_interface_table_for_testing)

}  // namespace qor

// Fuzzes the readers of /proc/net/{tcp,tcp6,udp,udp6} over recorded
// contents: the input is read as an IPv4 and as an IPv6 table, and the
// lines become TCP and UDP connections with their JSON forms.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>

#include "common/qor_json.hpp"
#include "platform/qor_SocketTable.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const int family : {AF_INET, AF_INET6}) {
    const auto lines = qor::parse_proc_net_table(text, family);
    std::map<std::uint64_t, qor::SocketOwner> owners;
    for (const auto& line : lines) owners[line.inode] = qor::SocketOwner{4242, 3};
    for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
      for (const auto& connection : qor::connections_from_lines(lines, family, type, owners)) {
        (void)qor::json_dumps(qor::socket_connection_to_json(connection, true));
      }
    }
    // The first field of the first line as an address on its own.
    (void)qor::parse_proc_net_address(text.substr(0, text.find(' ')), family);
  }
  return 0;
}

// Fuzzes the parser of the kernel's socket-diagnostics replies over
// recorded and laid datagrams: the input is parsed as one datagram, from
// its first byte and (unaligned) from its second, and the records become
// TCP and UDP connections with their JSON forms.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>

#include "common/qor_json.hpp"
#include "platform/qor_SockDiag.hpp"
#include "platform/qor_SocketTable.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  for (const std::size_t skip : {std::size_t{0}, std::size_t{1}}) {
    if (skip > bytes.size()) break;
    qor::SockDiagTables tables;
    (void)qor::parse_sock_diag_chunk(bytes.subspan(skip), &tables);
    std::map<std::uint64_t, qor::SocketOwner> owners;
    for (const auto& line : tables.inet4) owners[line.inode] = qor::SocketOwner{4242, 3};
    for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
      for (const auto& connection : qor::connections_from_lines(tables.inet4, AF_INET, type, owners))
        (void)qor::json_dumps(qor::socket_connection_to_json(connection, true));
      for (const auto& connection : qor::connections_from_lines(tables.inet6, AF_INET6, type, {}))
        (void)qor::json_dumps(qor::socket_connection_to_json(connection, false));
    }
  }
  return 0;
}

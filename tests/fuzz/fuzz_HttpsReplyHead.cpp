// Fuzzes the transport's reading of a reply head and of the host text of a
// request. The input's first line is taken as a host ("name[:port]"), the
// rest is fed line by line to a ReplyHead. A host either splits into a name
// and a port in 0..65535 or raises ValueError; a complete head has a final
// status of three digits, and every header name it keeps is non-empty text
// without ':'; an announced content length stands in a header's value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/qor_errors.hpp"
#include "server/qor_HttpsTransport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t first_end = input.find('\n');
  const std::string host(input.substr(0, first_end));
  try {
    const auto [name, port] = qor::split_host_port(host);
    if (port < 0 || port > 65535 || name.size() > host.size()) std::abort();
  } catch (const qor::ValueError&) {
  }
  if (first_end == std::string_view::npos) return 0;
  input.remove_prefix(first_end + 1);

  qor::ReplyHead head;
  while (!input.empty()) {
    std::size_t end = input.find('\n');
    end = end == std::string_view::npos ? input.size() : end + 1;
    head.add_line(input.substr(0, end));
    input.remove_prefix(end);
  }
  if (head.complete && (head.status < 200 || head.status > 999)) std::abort();
  for (const auto& entry : head.headers) {
    if (entry.first.empty() || entry.first.find(':') != std::string::npos) std::abort();
  }
  // An announced length is the decimal text of the last such header.
  if (const auto length = head.content_length()) {
    bool found = false;
    for (const auto& entry : head.headers) {
      found = found || entry.second.find(std::to_string(*length)) != std::string::npos;
    }
    if (!found) std::abort();
  }
  return 0;
}

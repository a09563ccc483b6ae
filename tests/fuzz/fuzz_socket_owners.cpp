// Fuzzes how the Linux socket table finds and keeps a socket's owner over a
// recorded /proc tree in a temporary folder. The input holds, separated by
// lines "@@": the text of descriptor link 4242/fd/3 for the first listing,
// its text for the second listing, and net/tcp; a missing or empty part
// leaves its file out. One table lists twice (the second listing confirms
// the owner it kept through the link, or looks again), a fresh table once.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/qor_errors.hpp"
#include "common/qor_json.hpp"
#include "platform/qor_ProcessTable.hpp"
#include "platform/qor_SocketTable.hpp"

namespace socket_owners_fuzz {

const std::string& proc_root() {
  static const std::string root = [] {
    char pattern[] = "/tmp/qor-fuzz-owners-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    const std::string made(pattern);
    ::mkdir((made + "/4242").c_str(), 0700);
    ::mkdir((made + "/4242/fd").c_str(), 0700);
    ::mkdir((made + "/net").c_str(), 0700);
    return made;
  }();
  return root;
}

const std::string& link_path() {
  static const std::string path = proc_root() + "/4242/fd/3";
  return path;
}

const std::string& tcp_path() {
  static const std::string path = proc_root() + "/net/tcp";
  return path;
}

// Made after the folder's name, so it is destroyed before the name is.
struct RemoveTree {
  RemoveTree() { proc_root(); }
  ~RemoveTree() {
    ::unlink(link_path().c_str());
    ::unlink(tcp_path().c_str());
    for (const char* folder : {"/4242/fd", "/4242", "/net", ""}) ::rmdir((proc_root() + folder).c_str());
  }
};

// The part up to the next "\n@@\n" (all that is left after the last one).
std::string_view next_part(std::string_view& rest) {
  const std::size_t cut = rest.find("\n@@\n");
  const std::string_view part = rest.substr(0, cut);
  rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 4);
  return part;
}

// A link's text stops at its first NUL and at the longest path.
void lay_link(std::string_view text) {
  ::unlink(link_path().c_str());
  const std::string target(text.substr(0, std::min(text.find('\0'), std::size_t{4000})));
  if (!target.empty() && ::symlink(target.c_str(), link_path().c_str()) != 0) std::abort();
}

void lay_tcp(std::string_view text) {
  ::unlink(tcp_path().c_str());
  if (text.empty()) return;
  FILE* file = std::fopen(tcp_path().c_str(), "wb");
  if (!file || std::fwrite(text.data(), 1, text.size(), file) != text.size()) std::abort();
  std::fclose(file);
}

void list(const qor::LinuxSocketTable& table) {
  try {
    for (const auto& connection : table.connections("tcp4")) {
      if (connection.pid && (*connection.pid != 4242 || connection.fd != 3)) __builtin_trap();
      (void)qor::json_dumps(qor::socket_connection_to_json(connection, true));
    }
  } catch (const qor::ProcessTableError&) {
  }
}

}  // namespace socket_owners_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace f = socket_owners_fuzz;
  static f::RemoveTree remove_tree;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view first = f::next_part(rest);
  const std::string_view second = f::next_part(rest);
  f::lay_tcp(f::next_part(rest));
  f::lay_link(first);
  const qor::LinuxSocketTable table(f::proc_root());
  f::list(table);
  f::lay_link(second);
  f::list(table);
  f::list(qor::LinuxSocketTable(f::proc_root()));
  return 0;
}

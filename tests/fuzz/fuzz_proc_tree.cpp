// Fuzzes the Linux process and socket tables over a recorded /proc tree in
// a temporary folder. The input holds the files of one process and the
// socket tables, in this order, separated by lines "@@": <pid>/stat,
// <pid>/status, <pid>/cmdline, net/tcp, net/tcp6, net/udp, net/udp6; a
// missing part leaves its file out.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/qor_errors.hpp"
#include "common/qor_json.hpp"
#include "platform/qor_ProcessTable.hpp"
#include "platform/qor_SocketTable.hpp"

namespace {

constexpr int kPid = 4242;
const char* const kFiles[] = {"4242/stat", "4242/status", "4242/cmdline",
                              "net/tcp",   "net/tcp6",    "net/udp",    "net/udp6"};

const std::string& proc_root() {
  static const std::string root = [] {
    char pattern[] = "/tmp/qor-fuzz-proc-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    const std::string made(pattern);
    ::mkdir((made + "/4242").c_str(), 0700);
    ::mkdir((made + "/net").c_str(), 0700);
    return made;
  }();
  return root;
}

// Made after the folder's name, so it is destroyed before the name is.
struct RemoveTree {
  RemoveTree() { proc_root(); }
  ~RemoveTree() {
    for (const char* file : kFiles) ::unlink((proc_root() + "/" + file).c_str());
    ::rmdir((proc_root() + "/4242").c_str());
    ::rmdir((proc_root() + "/net").c_str());
    ::rmdir(proc_root().c_str());
  }
};

void lay(const char* file, std::optional<std::string_view> content) {
  const std::string path = proc_root() + "/" + file;
  ::unlink(path.c_str());
  if (!content) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  std::size_t done = 0;
  while (done < content->size()) {
    const ssize_t n = ::write(fd, content->data() + done, content->size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static RemoveTree remove_tree;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  bool more = true;
  for (const char* file : kFiles) {
    if (!more) {
      lay(file, std::nullopt);
      continue;
    }
    const std::size_t cut = rest.find("\n@@\n");
    lay(file, rest.substr(0, cut));
    if (cut == std::string_view::npos) {
      more = false;
    } else {
      rest.remove_prefix(cut + 4);
    }
  }

  const qor::LinuxProcessTable processes(proc_root());
  for (const int pid : processes.pids()) {
    try {
      const qor::ProcessInfo info = processes.read(pid, qor::AttributeSet::all());
      if (info.pid != pid) __builtin_trap();
      (void)qor::json_dumps(processes.as_dict(pid, {"pid", "ppid", "name", "exe", "cmdline", "username",
                                                    "create_time", "status", "uids", "terminal", "num_threads"}));
    } catch (const qor::ProcessTableError&) {
    }
  }
  const qor::LinuxSocketTable sockets(proc_root());
  try {
    for (const auto& connection : sockets.connections("inet")) {
      (void)qor::json_dumps(qor::socket_connection_to_json(connection, true));
    }
  } catch (const qor::ProcessTableError&) {
  }
  return 0;
}

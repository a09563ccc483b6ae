#include "platform/qor_LoginSessions.hpp"

#include "platform/qor_DefaultInstance.hpp"

#include <utmpx.h>

#include <cstring>
#include <mutex>

namespace qor {
namespace {

std::mutex g_utmp_mutex;  // the utmpx cursor is process-wide

std::string field(const char* data, std::size_t size) {
  return std::string(data, strnlen(data, size));
}

}  // namespace

std::vector<LoginSession> LinuxLoginSessions::sessions() const {
  std::vector<LoginSession> out;
  std::lock_guard lock(g_utmp_mutex);
  setutxent();
  while (utmpx* u = getutxent()) {
    if (u->ut_type != USER_PROCESS) continue;
    LoginSession s;
    s.user = field(u->ut_user, sizeof u->ut_user);
    s.terminal = field(u->ut_line, sizeof u->ut_line);
    s.host = field(u->ut_host, sizeof u->ut_host);
    s.started = static_cast<double>(u->ut_tv.tv_sec) + static_cast<double>(u->ut_tv.tv_usec) / 1e6;
    s.pid = u->ut_pid;
    out.push_back(std::move(s));
  }
  endutxent();
  return out;
}

QOR_DEFINE_DEFAULT_INSTANCE(LoginSessions, LinuxLoginSessions, default_login_sessions, set_default_login_sessions_for_testing)

}  // namespace qor

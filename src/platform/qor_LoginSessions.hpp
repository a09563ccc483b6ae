// The host's login sessions (the utmpx user-process entries): who is logged
// in, on which terminal, from which host, since when.
//
// The Linux implementation walks utmpx under a process-wide lock, since the
// setutxent/getutxent cursor is shared; calls are thread-safe and block only
// for the file read.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace qor {

struct LoginSession {
  std::string user;
  std::string terminal;  // "pts/0", "console"
  std::string host;      // remote host, "" for a local login
  double started = 0.0;  // seconds since the epoch
  int pid = 0;
  friend bool operator==(const LoginSession&, const LoginSession&) = default;
};

class LoginSessions {
 public:
  virtual ~LoginSessions() = default;
  // One entry per session in enumeration order (a user logged in twice
  // appears twice). Raises OSError when the session list cannot be read.
  virtual std::vector<LoginSession> sessions() const = 0;
};

class LinuxLoginSessions : public LoginSessions {
 public:
  std::vector<LoginSession> sessions() const override;
};

std::shared_ptr<LoginSessions> default_login_sessions();
void set_default_login_sessions_for_testing(std::shared_ptr<LoginSessions> sessions);

}  // namespace qor

/*
 * Turns the host's login sessions into one cue, each start time rendered as local text. A start
 * time that cannot be rendered throws, which ends the whole run before a cue is produced.
 */
#include "instruments/qor_ConnectedUsersInformerInstrument.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/qor_LoginSessions.hpp"

namespace qor {

std::string format_login_started(double epoch_seconds) {
  if (!std::isfinite(epoch_seconds)) throw ValueError("Invalid value NaN (not a number)");
  // Floor keeps the fraction non-negative before the epoch too: -0.25 becomes second -1 plus
  // 750000 microseconds.
  double whole = std::floor(epoch_seconds);
  // Round half to even, to microseconds.
  double micros = std::nearbyint((epoch_seconds - whole) * 1e6);
  // Rounding can fill the whole second: a fraction of 0.9999997 gives 1000000, which six digits
  // cannot hold, so it carries over.
  if (micros >= 1e6) {
    whole += 1.0;
    micros -= 1e6;
  }
  const auto t = static_cast<std::time_t>(whole);
  std::tm fields{};
  if (localtime_r(&t, &fields) == nullptr) throw OverflowError("timestamp out of range for platform localtime()");
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &fields);
  std::string out(text, n);
  const auto fraction = static_cast<long>(micros);
  if (fraction != 0) {
    char part[16];
    std::snprintf(part, sizeof part, ".%06ld", fraction);
    out += part;
  }
  // The offset of this instant, not of the wall-clock fields.
  const long offset = fields.tm_gmtoff;
  // The sign is written separately, so hours and minutes must both be non-negative: -12600 gives
  // "-03:30".
  const long magnitude = std::labs(offset);
  char zone[24];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', magnitude / 3600, (magnitude % 3600) / 60);
  out += zone;
  if (magnitude % 60 != 0) {
    std::snprintf(zone, sizeof zone, ":%02ld", magnitude % 60);
    out += zone;
  }
  return out;
}

qorInformersConnectedUsersCueData ConnectedUsersInformerInstrument::collect() {
  qorInformersConnectedUsersCueData users;
  for (const LoginSession& session : default_login_sessions()->sessions()) {
    users.push_back(qorInformersConnectedUsersCueDataUserInfo{session.user, format_login_started(session.started)});
  }
  return users;
}

void ConnectedUsersInformerInstrument::operator()() { _produce_cue(collect()); }

}  // namespace qor

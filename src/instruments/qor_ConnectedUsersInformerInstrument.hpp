// The connected users informer: reports every login session with its user
// name and local start time (facility "qor.Informers.ConnectedUsers", cue
// version 2) from the start-up trigger and then every three hours on its
// periodic thread. The start time carries the offset the local zone had at
// the login instant, taken from that instant itself (never from wall-clock
// fields, which are ambiguous in the repeated hour).
//
// Stateless; the session list is read afresh each run through the
// platform's LoginSessions. It catches nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/qor_dataclasstools.hpp"
#include "instruments/qor_PeriodicInformerInstrument.hpp"

namespace qor {

struct qorInformersConnectedUsersCueDataUserInfo {
  std::string name;
  std::string started;
  QOR_RECORD(qorInformersConnectedUsersCueDataUserInfo, name, started)
};
using qorInformersConnectedUsersCueData = std::vector<qorInformersConnectedUsersCueDataUserInfo>;

// Seconds since the epoch as local ISO 8601 text with the zone's offset at
// that instant: "2021-09-14T08:15:02-04:00", six fraction digits only when
// the fraction (rounded to microseconds) is not zero.
std::string format_login_started(double epoch_seconds);

class ConnectedUsersInformerInstrument : public PeriodicInformerInstrument<ConnectedUsersInformerInstrument> {
 public:
  static constexpr std::string_view kClassName = "ConnectedUsersInformerInstrument";
  static constexpr std::string_view kFacility = "qor.Informers.ConnectedUsers";
  static constexpr double kIntervalSeconds = 10800.0;

  // The current logins as records, in the host's order.
  static qorInformersConnectedUsersCueData collect();
  // One report: one cue, also with nobody logged in.
  void operator()() override;
};

}  // namespace qor

#include "instruments/qor_ListeningPortAuditingInstrument.hpp"

#include <cmath>

#include "common/qor_errors.hpp"
#include "common/qor_mapping.hpp"
#include "common/qor_util.hpp"

namespace qor {

Json ListeningPortAuditingInstrument::_interval_seconds() const {
  const Json configured = settings ? settings->get(kIntervalKey) : Json(nullptr);
  if (configured.is_number() && !configured.is_boolean()) {
    const double seconds = configured.get<double>();
    if (std::isfinite(seconds) && seconds > 0.0) return interval_floor_.apply(configured, *this, identification());
  }
  // Zero or a negative interval would spin the scanning thread.
  _logger_debug("IntervalSeconds for %s Progressing with IntervalSeconds(%r) Replaced by Default(%s).",
                identification(), configured, kDefaultIntervalSeconds);
  return kDefaultIntervalSeconds;
}

std::shared_ptr<AgentThread> ListeningPortAuditingInstrument::_construct_thread() {
  if (!settings) throw AttributeError("'NoneType' object has no attribute 'get'");
  _blacklisted_listening_ports = settings->get(kBlacklistKey);
  if (!py_truthy(_blacklisted_listening_ports)) {
    _logger_verbose("ConstructThread for %s is Complete with Result(Empty Blacklist).", identification());
    return nullptr;
  }
  return PeriodicThreaded::_construct_thread();
}

std::vector<ConnectionItem> ListeningPortAuditingInstrument::_iter_connections() {
  std::vector<ConnectionItem> items;
  try {
    for (const ConnectionItem& item : get_connections({"LISTEN"})) items.push_back(item);
  } catch (const std::exception& e) {
    _logger_exception("IterConnections for %s resulted in an UnexpectedException(%s).", identification(), e);
    items.clear();
  }
  return items;
}

bool ListeningPortAuditingInstrument::_filter_blacklisted(const SocketConnection& entry) const {
  const Json& ports = _blacklisted_listening_ports;
  if (ports.is_array()) {
    for (const Json& port : ports) {
      if (port.is_number() && !port.is_boolean() && port.get<double>() == static_cast<double>(entry.laddr.port)) {
        return true;
      }
    }
    return false;
  }
  // Membership in a value that is not a list cannot be tested.
  throw TypeError("argument of type " + qor::py_repr(ports) + " is not iterable");
}

void ListeningPortAuditingInstrument::operator()() {
  for (const ConnectionItem& item : _iter_connections()) {
    if (!_filter_blacklisted(item.connection)) continue;
    Json cue_data = Json::object();
    cue_data["process"] = item.process;
    cue_data["connection"] = map_psutil_conn_to_dict(item.connection, ConnectionScope::SystemWide);
    _produce_cue(std::move(cue_data));
  }
}

}  // namespace qor

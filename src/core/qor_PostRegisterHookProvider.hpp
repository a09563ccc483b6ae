// Side interface of the services that see every instrument registered after
// them (the logging manager, the settings object, the exporter, the server
// interface, the instrument manager, some support instruments). The manager
// calls `post_register_hook` on the registering thread, before the instrument
// begins; a hook only sets the one attribute of its matching Wants marker.
#pragma once

namespace qor {

class InstrumentAbstract;

class PostRegisterHookProvider {
 public:
  virtual ~PostRegisterHookProvider() = default;
  virtual void post_register_hook(InstrumentAbstract& instrument) { (void)instrument; }
};

}  // namespace qor

// Name resolution of the host: its own name, forward lookups (all addresses,
// one IPv4 address, the IPv4 host entry with canonical name and aliases),
// reverse lookups and the fully qualified name of a host.
//
// The real implementation uses gethostname, getaddrinfo, gethostbyname_r,
// gethostbyaddr_r and getnameinfo, all re-entrant: thread-safe, no state.
// Every lookup blocks for as long as the system resolver takes (it sets no
// time limit of its own); `address_by_name_within` puts a limit on one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/qor_errors.hpp"

namespace qor {

// A failed lookup. `type_name()` is "gaierror" for address-lookup failures
// and "herror" for host-entry failures; the text reads
// "[Errno -2] Name or service not known".
class HostResolverError : public OSError {
 public:
  HostResolverError(std::string type_name, int code, const std::string& message);
  std::string_view type_name() const override { return type_name_; }
  int code() const { return code_; }

 private:
  std::string type_name_;
  int code_;
};

// The classic host entry: canonical (official) name, aliases and addresses
// as text, in the resolver's order.
struct HostEntry {
  std::string name;
  std::vector<std::string> aliases;
  std::vector<std::string> addresses;
  friend bool operator==(const HostEntry&, const HostEntry&) = default;
};

class HostResolver {
 public:
  virtual ~HostResolver() = default;
  // The host name as the system reports it now. Raises OSError.
  virtual std::string hostname() const = 0;
  // Every address of `name` of `family` (AF_INET, AF_INET6, or AF_UNSPEC for
  // both), duplicates removed, in resolver order. Raises HostResolverError.
  virtual std::vector<std::string> addresses(const std::string& name, int family) const = 0;
  // The IPv4 host entry of `name` (a dotted address is accepted and
  // answered as itself). Raises HostResolverError.
  virtual HostEntry host_entry_by_name(const std::string& name) const = 0;
  // The host entry of an address (reverse lookup). Raises HostResolverError.
  virtual HostEntry host_entry_by_address(const std::string& address) const = 0;

  // One IPv4 address of `name` in dotted-decimal form (the first the resolver
  // gives). Raises HostResolverError.
  std::string address_by_name(const std::string& name) const;
  // The fully qualified name of `name` (the local host when empty or
  // "0.0.0.0"): the first dotted name among the reverse entry's canonical
  // name and aliases, else its canonical name, else `name` itself when the
  // lookup fails. Raises only when the host name cannot be read.
  std::string fqdn(std::string_view name = "") const;
};

class SystemHostResolver : public HostResolver {
 public:
  std::string hostname() const override;
  std::vector<std::string> addresses(const std::string& name, int family) const override;
  HostEntry host_entry_by_name(const std::string& name) const override;
  HostEntry host_entry_by_address(const std::string& address) const override;
};

// `resolver->address_by_name(name)` with a time limit: the lookup runs on a
// helper thread, and a call that has no answer within `timeout` raises
// TimeoutError while the lookup goes on by itself. A lookup of the same name
// through the same resolver that is still running is waited for instead of
// starting another, so a resolver that hangs holds one thread per name.
// `start_thread` runs the lookup on a detached thread of its own; when it
// raises (std::system_error: no thread could be made), the call raises that
// error, and so does every call that was waiting for this lookup.
using ThreadStarter = std::function<void(std::function<void()> body)>;
void start_detached_thread(std::function<void()> body);
std::string address_by_name_within(std::shared_ptr<HostResolver> resolver, const std::string& name,
                                   std::chrono::milliseconds timeout,
                                   const ThreadStarter& start_thread = start_detached_thread);

std::shared_ptr<HostResolver> default_host_resolver();
void set_default_host_resolver_for_testing(std::shared_ptr<HostResolver> resolver);

}  // namespace qor

#include "platform/qor_HostResolver.hpp"

#include "common/qor_filetools.hpp"
#include "common/qor_json.hpp"
#include "common/qor_pytext.hpp"
#include "platform/qor_DefaultInstance.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace qor {

HostResolverError::HostResolverError(std::string type_name, int code, const std::string& message)
    : OSError("[Errno " + std::to_string(code) + "] " + message), type_name_(std::move(type_name)), code_(code) {}

namespace {

[[noreturn]] void raise_gai(int rc) {
  if (rc == EAI_SYSTEM) {
    int err = errno;
    throw HostResolverError("gaierror", err, std::strerror(err));
  }
  throw HostResolverError("gaierror", rc, gai_strerror(rc));
}

// Host-entry failures: "not found" and "try again" read as the address
// lookup failures they are; the rest as host errors.
[[noreturn]] void raise_h(int h_err) {
  switch (h_err) {
    case HOST_NOT_FOUND:
    case NO_DATA:
      raise_gai(EAI_NONAME);
    case TRY_AGAIN:
      raise_gai(EAI_AGAIN);
    default:
      throw HostResolverError("herror", h_err, hstrerror(h_err));
  }
}

HostEntry entry_of(const hostent& h) {
  HostEntry e;
  e.name = h.h_name ? h.h_name : "";
  for (char** a = h.h_aliases; a && *a; ++a) e.aliases.emplace_back(*a);
  char text[INET6_ADDRSTRLEN];
  for (char** a = h.h_addr_list; a && *a; ++a)
    if (inet_ntop(h.h_addrtype, *a, text, sizeof text)) e.addresses.emplace_back(text);
  return e;
}

}  // namespace

std::string SystemHostResolver::hostname() const {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) {
    throw OSError(os_error_text(errno));
  }
  return buf;
}

std::vector<std::string> SystemHostResolver::addresses(const std::string& name, int family) const {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) raise_gai(rc);
  std::vector<std::string> out;
  char text[INET6_ADDRSTRLEN];
  for (addrinfo* a = res; a; a = a->ai_next) {
    const void* src = nullptr;
    if (a->ai_family == AF_INET) src = &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
    else if (a->ai_family == AF_INET6) src = &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr;
    if (src && inet_ntop(a->ai_family, src, text, sizeof text) &&
        std::find(out.begin(), out.end(), text) == out.end())
      out.emplace_back(text);
  }
  freeaddrinfo(res);
  return out;
}

HostEntry SystemHostResolver::host_entry_by_name(const std::string& name) const {
  hostent h{};
  hostent* result = nullptr;
  int h_err = 0;
  std::vector<char> buf(4096);
  for (;;) {
    int rc = gethostbyname_r(name.c_str(), &h, buf.data(), buf.size(), &result, &h_err);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr) raise_h(h_err ? h_err : HOST_NOT_FOUND);
    return entry_of(h);
  }
}

HostEntry SystemHostResolver::host_entry_by_address(const std::string& address) const {
  in6_addr a6{};
  in_addr a4{};
  const void* addr = nullptr;
  socklen_t len = 0;
  int family = 0;
  std::string numeric = address;
  if (inet_pton(AF_INET, numeric.c_str(), &a4) != 1 && inet_pton(AF_INET6, numeric.c_str(), &a6) != 1) {
    // A name: look it up first, as the reverse entry of its first address.
    auto found = addresses(address, AF_UNSPEC);
    if (found.empty()) raise_gai(EAI_NONAME);
    numeric = found.front();
  }
  if (inet_pton(AF_INET, numeric.c_str(), &a4) == 1) {
    addr = &a4;
    len = sizeof a4;
    family = AF_INET;
  } else if (inet_pton(AF_INET6, numeric.c_str(), &a6) == 1) {
    addr = &a6;
    len = sizeof a6;
    family = AF_INET6;
  } else {
    raise_gai(EAI_NONAME);
  }
  hostent h{};
  hostent* result = nullptr;
  int h_err = 0;
  std::vector<char> buf(4096);
  for (;;) {
    int rc = gethostbyaddr_r(addr, len, family, &h, buf.data(), buf.size(), &result, &h_err);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr) {
      int code = h_err ? h_err : HOST_NOT_FOUND;
      throw HostResolverError("herror", code, hstrerror(code));
    }
    return entry_of(h);
  }
}

std::string HostResolver::address_by_name(const std::string& name) const {
  auto found = addresses(name, AF_INET);
  if (found.empty()) raise_gai(EAI_NONAME);
  return found.front();
}

std::string HostResolver::fqdn(std::string_view requested) const {
  std::string name(requested);
  auto first = name.find_first_not_of(" \t\r\n");
  auto last = name.find_last_not_of(" \t\r\n");
  name = first == std::string::npos ? std::string() : name.substr(first, last - first + 1);
  if (name.empty() || name == "0.0.0.0") name = hostname();
  HostEntry entry;
  try {
    entry = host_entry_by_address(name);
  } catch (const OSError&) {
    return name;
  }
  std::vector<std::string> candidates{entry.name};
  candidates.insert(candidates.end(), entry.aliases.begin(), entry.aliases.end());
  for (const auto& c : candidates)
    if (c.find('.') != std::string::npos) return c;
  return entry.name;
}

namespace {

// One lookup on its helper thread, shared by every caller that waits for it.
struct PendingLookup {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::string address;
  std::exception_ptr error;
};

using PendingKey = std::pair<const HostResolver*, std::string>;

// Lookups still running; each thread removes its own entry when it ends.
// The thread holds its resolver, so no key's resolver is freed while listed.
struct PendingLookups {
  std::mutex mutex;
  std::map<PendingKey, std::shared_ptr<PendingLookup>> lookups;
};

// Never destroyed: a detached lookup may still end after main has returned.
PendingLookups& pending_lookups() {
  static auto* pending = new PendingLookups;
  return *pending;
}

}  // namespace

void start_detached_thread(std::function<void()> body) { std::thread(std::move(body)).detach(); }

std::string address_by_name_within(std::shared_ptr<HostResolver> resolver, const std::string& name,
                                   std::chrono::milliseconds timeout, const ThreadStarter& start_thread) {
  const PendingKey key(resolver.get(), name);
  std::shared_ptr<PendingLookup> lookup;
  bool start = false;
  PendingLookups& pending = pending_lookups();
  {
    std::lock_guard guard(pending.mutex);
    std::shared_ptr<PendingLookup>& slot = pending.lookups[key];
    if (!slot) {
      slot = std::make_shared<PendingLookup>();
      start = true;
    }
    lookup = slot;
  }
  // Ends the lookup: its entry leaves the list, and every caller waiting
  // for it wakes with the answer or the error.
  auto finish = [key, lookup, &pending](std::string address, std::exception_ptr error) {
    {
      std::lock_guard guard(pending.mutex);
      const auto it = pending.lookups.find(key);
      if (it != pending.lookups.end() && it->second == lookup) pending.lookups.erase(it);
    }
    {
      std::lock_guard guard(lookup->mutex);
      lookup->address = std::move(address);
      lookup->error = error;
      lookup->done = true;
    }
    lookup->done_cv.notify_all();
  };
  if (start) {
    try {
      // The thread owns all it touches and never throws.
      start_thread([resolver = std::move(resolver), name, finish] {
        std::string address;
        std::exception_ptr error;
        try {
          address = resolver->address_by_name(name);
        } catch (...) {
          error = std::current_exception();
        }
        finish(std::move(address), error);
      });
    } catch (...) {
      // No thread will end this lookup: end it here with the failure, so
      // the next lookup of the name starts afresh.
      finish({}, std::current_exception());
      throw;
    }
  }
  std::unique_lock lock(lookup->mutex);
  if (!lookup->done_cv.wait_for(lock, timeout, [&] { return lookup->done; })) {
    throw TimeoutError("Lookup of " + py_str_repr(name) + " timed out after " +
                       py_str(Json(static_cast<double>(timeout.count()) / 1000.0)) + " seconds");
  }
  if (lookup->error) std::rethrow_exception(lookup->error);
  return lookup->address;
}

QOR_DEFINE_DEFAULT_INSTANCE(HostResolver, SystemHostResolver, default_host_resolver, set_default_host_resolver_for_testing)

}  // namespace qor

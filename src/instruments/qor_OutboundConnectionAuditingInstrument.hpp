// The outbound duplication cache: for each command line (by the SHA-256
// digest of its space-joined elements, the bytes as stored) the remote
// addresses seen with it, each with an expiry 12 hours after the check
// that recorded it. While a pair's expiry has not passed the pair is a
// duplicate. The window does not slide: a duplicate check leaves the
// expiry alone; the first check after it removes the address (false), the
// next records it again (false), and it is a duplicate again from then on.
//
// `sweep` (run at the start of each audit pass) drops the addresses whose
// expiry lies more than 12 hours in the past and the command hashes left
// without addresses, so pairs that are never seen again do not stay for the
// instrument's life. One plain mutex guards the maps; the digest and the
// clock reading are taken outside it. Any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace qor {

class _DuplicationCache {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  using UtcClock = std::function<TimePoint()>;
  static constexpr std::chrono::hours kEntryTtl{12};

  // `utc_clock` (tests) replaces the system wall clock.
  explicit _DuplicationCache(UtcClock utc_clock = nullptr);

  TimePoint _get_duplication_cache_expiration(TimePoint now) const { return now + _cache_entry_ttl; }
  // The raw 32-byte SHA-256 digest of the elements joined by single spaces.
  static std::string _get_hash(const std::vector<std::string>& cmdline);
  // True when the pair is recorded and its expiry has not passed; false
  // when this check recorded it or found its expiry passed (and removed it).
  bool is_duplicate(const std::vector<std::string>& command_line, const std::string& remote_address);
  // Drops addresses expired more than 12 hours before now, and empty hashes.
  void sweep();

  std::size_t hash_count() const;
  std::size_t address_count() const;

 private:
  TimePoint now() const;

  std::unordered_map<std::string, std::unordered_map<std::string, TimePoint>> _cache;
  mutable std::mutex _cache_lock;
  const std::chrono::microseconds _cache_entry_ttl = kEntryTtl;
  UtcClock utc_clock_;
};

}  // namespace qor

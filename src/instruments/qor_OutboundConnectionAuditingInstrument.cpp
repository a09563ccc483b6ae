#include "instruments/qor_OutboundConnectionAuditingInstrument.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace qor {

_DuplicationCache::_DuplicationCache(UtcClock utc_clock) : utc_clock_(std::move(utc_clock)) {}

_DuplicationCache::TimePoint _DuplicationCache::now() const {
  const TimePoint moment = utc_clock_ ? utc_clock_() : std::chrono::system_clock::now();
  // Expiries are kept to the microsecond.
  return std::chrono::time_point_cast<std::chrono::microseconds>(moment);
}

std::string _DuplicationCache::_get_hash(const std::vector<std::string>& cmdline) {
  std::string joined;
  for (std::size_t i = 0; i < cmdline.size(); ++i) {
    if (i) joined.push_back(' ');
    joined += cmdline[i];
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(joined.data(), joined.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

bool _DuplicationCache::is_duplicate(const std::vector<std::string>& command_line, const std::string& remote_address) {
  const std::string key = _get_hash(command_line);
  const TimePoint moment = now();
  std::lock_guard<std::mutex> lock(_cache_lock);
  auto found = _cache.find(key);
  if (found == _cache.end()) {
    _cache[key].emplace(remote_address, _get_duplication_cache_expiration(moment));
    return false;
  }
  auto& addresses = found->second;
  auto address = addresses.find(remote_address);
  if (address == addresses.end()) {
    addresses.emplace(remote_address, _get_duplication_cache_expiration(moment));
    return false;
  }
  if (moment > address->second) {
    addresses.erase(address);
    return false;
  }
  return true;
}

void _DuplicationCache::sweep() {
  const TimePoint horizon = now() - _cache_entry_ttl;
  std::lock_guard<std::mutex> lock(_cache_lock);
  for (auto hash = _cache.begin(); hash != _cache.end();) {
    std::erase_if(hash->second, [&](const auto& entry) { return entry.second < horizon; });
    hash = hash->second.empty() ? _cache.erase(hash) : std::next(hash);
  }
}

std::size_t _DuplicationCache::hash_count() const {
  std::lock_guard<std::mutex> lock(_cache_lock);
  return _cache.size();
}

std::size_t _DuplicationCache::address_count() const {
  std::lock_guard<std::mutex> lock(_cache_lock);
  std::size_t count = 0;
  for (const auto& [key, addresses] : _cache) count += addresses.size();
  return count;
}

}  // namespace qor

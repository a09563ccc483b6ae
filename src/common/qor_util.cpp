#include "common/qor_util.hpp"

#include <map>
#include <vector>

namespace qor {
namespace util_detail {
namespace {

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::map<void*, std::function<void()>>& registry() {
  static std::map<void*, std::function<void()>> r;
  return r;
}

}  // namespace

void register_cache(void* cache, std::function<void()> reset) {
  std::lock_guard lock(registry_mutex());
  registry()[cache] = std::move(reset);
}

void unregister_cache(void* cache) {
  std::lock_guard lock(registry_mutex());
  registry().erase(cache);
}

}  // namespace util_detail

void durable_cache_reset_all() {
  // Copy the resets out first: a cache's reset takes its own lock, and a
  // query running under that lock may construct another cache.
  std::vector<std::function<void()>> resets;
  {
    std::lock_guard lock(util_detail::registry_mutex());
    for (auto& [cache, reset] : util_detail::registry()) resets.push_back(reset);
  }
  for (auto& reset : resets) reset();
}

}  // namespace qor

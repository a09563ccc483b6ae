// Small shared helpers: the last-result cache for costly host queries
// (`DurableCache`, `durable_cache`), a bounded least-recently-used memo
// (`LruCache`) and the iteration helpers `apply` and `consume`.
//
// DurableCache: one store per wrapped query; the query runs under the
// store's re-entrant lock, so one wrapped query never runs on two threads at
// once and a thread waiting for it gets the stored result. Stores live as
// long as their owner (usually a function-local static); `reset()` and
// `durable_cache_reset_all()` exist for tests only, since host facts are
// otherwise cached for the life of the process.
// LruCache: thread-safe; lookups and insertions take its mutex briefly.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace qor {

// A memo of at most `capacity` entries, dropping the least recently used.
// Two threads that miss the same key at once may both compute; the memo
// then keeps one of the equal results.
template <class K, class V, class Hash = std::hash<K>>
class LruCache {
 public:
  explicit LruCache(std::size_t capacity = 256) : capacity_(capacity) {}

  std::optional<V> get(const K& key) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  void put(const K& key, V value) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(key);
    if (it != index_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    if (capacity_ == 0) return;
    if (index_.size() >= capacity_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    order_.emplace_front(key, std::move(value));
    index_.emplace(key, order_.begin());
  }

  // The stored value, or `make(key)` stored as the most recent entry. An
  // exception from `make` stores nothing.
  template <class Make>
  V get_or_make(const K& key, Make&& make) {
    if (auto hit = get(key)) return std::move(*hit);
    V value = make(key);
    put(key, value);
    return value;
  }

  bool contains(const K& key) const {
    std::lock_guard lock(mutex_);
    return index_.count(key) != 0;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return index_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::list<std::pair<K, V>> order_;  // most recent first
  std::unordered_map<K, typename std::list<std::pair<K, V>>::iterator, Hash> index_;
};

namespace util_detail {
// Registry of live durable caches, for the test-only reset of them all.
void register_cache(void* cache, std::function<void()> reset);
void unregister_cache(void* cache);
}  // namespace util_detail

// Empties every live DurableCache. Tests only.
void durable_cache_reset_all();

// The last good result of a query that takes no arguments. "No value" is
// std::nullopt. The first result unequal to `uncacheable_val` is stored and
// returned by every later call without asking again; a result equal to it is
// not stored and the call returns what is stored (nothing before the first
// good result). An exception from the query reaches the caller and stores
// nothing, so the next call asks again.
template <class R>
class DurableCache {
 public:
  using Query = std::function<std::optional<R>()>;

  // The default uncacheable value: no value.
  explicit DurableCache(Query user_function) : user_function_(std::move(user_function)) {
    util_detail::register_cache(this, [this] { reset(); });
  }
  DurableCache(Query user_function, R uncacheable_val)
      : user_function_(std::move(user_function)), uncacheable_val_(std::move(uncacheable_val)) {
    util_detail::register_cache(this, [this] { reset(); });
  }
  ~DurableCache() { util_detail::unregister_cache(this); }
  DurableCache(const DurableCache&) = delete;
  DurableCache& operator=(const DurableCache&) = delete;

  std::optional<R> operator()() {
    std::lock_guard lock(lock_);
    if (!filled_) {
      std::optional<R> result = user_function_();
      if (result != uncacheable_val_) {
        cached_val_ = std::move(result);
        filled_ = true;
      }
    }
    return cached_val_;
  }

  // Tests only: back to empty, so the next call asks the query again.
  void reset() {
    std::lock_guard lock(lock_);
    filled_ = false;
    cached_val_.reset();
  }

 private:
  Query user_function_;
  std::optional<R> uncacheable_val_;
  std::recursive_mutex lock_;
  bool filled_ = false;  // the zero-argument key is stored
  std::optional<R> cached_val_;
};

// The wrapper maker at its usual spelling: durable_cache<T>(query).
template <class R>
DurableCache<R> durable_cache(typename DurableCache<R>::Query user_function) {
  return DurableCache<R>(std::move(user_function));
}
template <class R>
DurableCache<R> durable_cache(typename DurableCache<R>::Query user_function, R uncacheable_val) {
  return DurableCache<R>(std::move(user_function), std::move(uncacheable_val));
}

// Calls `func` with every item of each iterable in turn; results are dropped.
// Call it qualified (qor::apply): unqualified calls also find std::apply.
template <class F, class... Iterables>
void apply(F&& func, const Iterables&... iterables) {
  (
      [&] {
        for (const auto& item : iterables) func(item);
      }(),
      ...);
}

// Draws every item of each iterable in turn and drops it.
template <class... Iterables>
void consume(Iterables&&... iterables) {
  (
      [&] {
        for (auto it = std::begin(iterables); it != std::end(iterables); ++it) {
        }
      }(),
      ...);
}

}  // namespace qor

#include "common/qor_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/qor_test_support.hpp"

namespace qor {
namespace {

using namespace std::chrono_literals;

// A query whose answers are scripted; counts its calls.
template <class R>
struct ScriptedQuery {
  std::vector<std::optional<R>> answers;
  int calls = 0;
  std::optional<R> operator()() {
    const auto i = static_cast<std::size_t>(calls++);
    return answers.at(std::min(i, answers.size() - 1));
  }
};

TEST(DurableCache, NoValueIsAskedAgainAndTheFirstTextIsKept) {
  ScriptedQuery<std::string> q{{std::nullopt, "14.2", "other"}};
  DurableCache<std::string> cache([&] { return q(); });
  EXPECT_EQ(cache(), std::nullopt);
  EXPECT_EQ(cache(), "14.2");
  EXPECT_EQ(cache(), "14.2");
  EXPECT_EQ(q.calls, 2);
}

TEST(DurableCache, FalsyResultsAreStoredLikeAnyOther) {
  {
    ScriptedQuery<bool> q{{false, true}};
    DurableCache<bool> cache([&] { return q(); });
    EXPECT_EQ(cache(), false);
    EXPECT_EQ(cache(), false);
    EXPECT_EQ(q.calls, 1);
  }
  {
    ScriptedQuery<int> q{{0, 1}};
    DurableCache<int> cache([&] { return q(); });
    EXPECT_EQ(cache(), 0);
    EXPECT_EQ(cache(), 0);
    EXPECT_EQ(q.calls, 1);
  }
  {
    ScriptedQuery<std::string> q{{"", "x"}};
    DurableCache<std::string> cache([&] { return q(); });
    EXPECT_EQ(cache(), "");
    EXPECT_EQ(cache(), "");
    EXPECT_EQ(q.calls, 1);
  }
}

TEST(DurableCache, AResultEqualToTheUncacheableValueReturnsWhatIsStored) {
  ScriptedQuery<bool> q{{false, false, true, false}};
  DurableCache<bool> cache([&] { return q(); }, false);
  EXPECT_EQ(cache(), std::nullopt);  // not false: nothing is stored yet
  EXPECT_EQ(cache(), std::nullopt);
  EXPECT_EQ(cache(), true);
  EXPECT_EQ(cache(), true);
  EXPECT_EQ(q.calls, 3);
}

TEST(DurableCache, AFailureStoresNothingAndTheNextCallAsksAgain) {
  int calls = 0;
  DurableCache<std::string> cache([&]() -> std::optional<std::string> {
    if (++calls == 1) throw std::runtime_error("sw_vers failed");
    return "answer";
  });
  EXPECT_THROW(cache(), std::runtime_error);
  EXPECT_EQ(cache(), "answer");
  EXPECT_EQ(cache(), "answer");
  EXPECT_EQ(calls, 2);
}

TEST(DurableCache, ConcurrentFirstCallsRunTheQueryOnce) {
  std::atomic<int> calls{0};
  std::atomic<bool> go{false};
  DurableCache<std::string> cache([&]() -> std::optional<std::string> {
    ++calls;
    std::this_thread::sleep_for(20ms);  // keep the lock held while others arrive
    return "x86_64";
  });
  std::vector<std::thread> threads;
  std::vector<std::optional<std::string>> results(8);
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      results[i] = cache();
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls, 1);
  for (const auto& r : results) EXPECT_EQ(r, "x86_64");
}

TEST(DurableCache, AQueryMayCallItsOwnWrapperOnTheSameThread) {
  int depth = 0;
  DurableCache<int>* self = nullptr;
  DurableCache<int> cache([&]() -> std::optional<int> {
    if (++depth < 3) return (*self)().value_or(0) + 1;
    return 1;
  });
  self = &cache;
  EXPECT_EQ(cache(), 3);
}

TEST(DurableCache, ResetEmptiesOneStoreOrAll) {
  int calls = 0;
  DurableCache<int> a([&] { return std::optional<int>(++calls); });
  DurableCache<int> b([&] { return std::optional<int>(++calls * 100); });
  EXPECT_EQ(a(), 1);
  EXPECT_EQ(b(), 200);
  a.reset();
  EXPECT_EQ(a(), 3);
  durable_cache_reset_all();
  EXPECT_EQ(a(), 4);
  EXPECT_EQ(b(), 500);
}

TEST(DurableCache, FactoryBuildsAStoreInPlace) {
  static auto cached = durable_cache<std::string>([] { return std::optional<std::string>("arm64"); });
  EXPECT_EQ(cached(), "arm64");
}

TEST(LruCache, DropsTheLeastRecentlyUsedEntry) {
  LruCache<std::string, int> cache(3);
  cache.put("a", 1);
  cache.put("b", 2);
  cache.put("c", 3);
  EXPECT_EQ(cache.get("a"), 1);  // a is now the most recent
  cache.put("d", 4);             // drops b
  EXPECT_FALSE(cache.contains("b"));
  EXPECT_TRUE(cache.contains("a"));
  EXPECT_EQ(cache.size(), 3u);
  int made = 0;
  EXPECT_EQ(cache.get_or_make("b", [&](const std::string&) { ++made; return 20; }), 20);
  EXPECT_EQ(cache.get_or_make("b", [&](const std::string&) { ++made; return 21; }), 20);
  EXPECT_EQ(made, 1);
  EXPECT_FALSE(cache.contains("c"));  // c was the oldest when b came back
}

TEST(LruCache, AFailedMakeStoresNothing) {
  LruCache<int, int> cache(2);
  EXPECT_THROW(cache.get_or_make(1, [](int) -> int { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_FALSE(cache.contains(1));
}

TEST(Apply, CallsFuncForEveryItemInOrder) {
  std::vector<int> seen;
  qor::apply([&](int v) { seen.push_back(v); });
  EXPECT_TRUE(seen.empty());
  qor::apply([&](int v) { seen.push_back(v); }, std::vector<int>{1, 2}, std::vector<int>{3});
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

TEST(Apply, StopsAtTheFirstFailure) {
  std::vector<int> seen;
  EXPECT_THROW(qor::apply(
                   [&](int v) {
                     if (v == 2) throw std::runtime_error("stop");
                     seen.push_back(v);
                   },
                   std::vector<int>{1, 2, 3}),
               std::runtime_error);
  EXPECT_EQ(seen, std::vector<int>{1});
}

}  // namespace
}  // namespace qor

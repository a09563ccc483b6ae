#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>
#include <thread>
#include <vector>

#include "instruments/qor_OutboundConnectionAuditingInstrument.hpp"
#include "support/qor_fake_core.hpp"

namespace qor {
namespace {

using namespace std::chrono_literals;
using Cmd = std::vector<std::string>;

std::string sha256(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

TEST(OutboundDuplicationCache, HashIsTheRawDigestOfTheJoinedText) {
  EXPECT_EQ(_DuplicationCache::_get_hash({"/bin/curl", "-s", "x"}), sha256("/bin/curl -s x"));
  EXPECT_EQ(_DuplicationCache::_get_hash({"/bin/curl", "-s", "x"}).size(), 32u);
  // Joined-text collisions share a key; a trailing empty element does not.
  EXPECT_EQ(_DuplicationCache::_get_hash({"a b"}), _DuplicationCache::_get_hash({"a", "b"}));
  EXPECT_NE(_DuplicationCache::_get_hash({"a", ""}), _DuplicationCache::_get_hash({"a"}));
  EXPECT_EQ(_DuplicationCache::_get_hash({""}), _DuplicationCache::_get_hash({}));
  // Bytes that are not UTF-8 are hashed as stored.
  const std::string raw = "/tmp/\xff\xfe-bin";
  EXPECT_EQ(_DuplicationCache::_get_hash({raw}), sha256(raw));
}

TEST(OutboundDuplicationCache, SequenceOnAnInjectedClock) {
  test::FakeClock clock;
  _DuplicationCache cache(clock.function());
  const Cmd curl{"/usr/bin/curl", "https://example.invalid"};
  struct Step {
    const char* label;
    std::chrono::microseconds advance;
    Cmd cmd;
    const char* address;
    bool duplicate;
  };
  const Step steps[] = {
      {"first sighting (T)", 0us, curl, "192.0.2.1", false},
      {"at once again", 0us, curl, "192.0.2.1", true},
      {"another address", 0us, curl, "192.0.2.2", false},
      {"another command, same address", 0us, {"/usr/bin/wget"}, "192.0.2.1", false},
      {"joined-text collision", 0us, {"/usr/bin/curl https://example.invalid"}, "192.0.2.1", true},
      {"T+1h does not slide the window", 1h, curl, "192.0.2.1", true},
      {"T+11h", 10h, curl, "192.0.2.1", true},
      {"exactly T+12h", 1h, curl, "192.0.2.1", true},
      {"1 us later: removed", 1us, curl, "192.0.2.1", false},
      {"recorded again", 0us, curl, "192.0.2.1", false},
      {"duplicate again", 0us, curl, "192.0.2.1", true},
  };
  for (const Step& step : steps) {
    clock.advance(step.advance);
    EXPECT_EQ(cache.is_duplicate(step.cmd, step.address), step.duplicate) << step.label;
  }
}

TEST(OutboundDuplicationCache, SweepDropsOnlyWhatLiesBeyondTheHorizon) {
  test::FakeClock clock;
  _DuplicationCache cache(clock.function());
  const Cmd a{"/bin/a"}, b{"/bin/b"};
  EXPECT_FALSE(cache.is_duplicate(a, "192.0.2.1"));  // expires at T+12h
  clock.advance(12h);
  EXPECT_FALSE(cache.is_duplicate(b, "192.0.2.1"));  // expires at T+24h
  EXPECT_EQ(cache.address_count(), 2u);

  // The horizon is now - 12h: an expiry exactly at it stays.
  clock.advance(12h);
  cache.sweep();
  EXPECT_EQ(cache.address_count(), 2u);
  clock.advance(1us);
  cache.sweep();
  EXPECT_EQ(cache.address_count(), 1u);
  EXPECT_EQ(cache.hash_count(), 1u);  // the hash left empty is gone too

  // A pair in use keeps its exact sequence across sweeps.
  clock.advance(1h);
  cache.sweep();
  EXPECT_FALSE(cache.is_duplicate(b, "192.0.2.1"));  // expired: removed
  cache.sweep();
  EXPECT_FALSE(cache.is_duplicate(b, "192.0.2.1"));  // recorded again
  cache.sweep();
  EXPECT_TRUE(cache.is_duplicate(b, "192.0.2.1"));
}

TEST(OutboundDuplicationCache, ConcurrentChecksRecordEachPairOnce) {
  _DuplicationCache cache;
  std::atomic<int> firsts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (!cache.is_duplicate({"/bin/x", std::to_string(i)}, "192.0.2.1")) firsts.fetch_add(1);
        if (t == 0 && i % 50 == 0) cache.sweep();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(firsts.load(), 200);
  EXPECT_EQ(cache.hash_count(), 200u);
}

}  // namespace
}  // namespace qor

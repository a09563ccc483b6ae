#include "common/qor_StopRequest.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "support/qor_test_support.hpp"

namespace qor {
namespace {

struct StopRequestTest : ::testing::Test {
  void TearDown() override { clear_stop_request(); }
};

// The waiters registered while the request arrives are each woken once; one
// registered after it is woken at once; one gone before it is not woken.
TEST_F(StopRequestTest, TheRequestWakesTheWaitersRegisteredThenAndLater) {
  std::atomic<int> early{0}, gone{0}, late{0};
  {
    StopWake left([&] { ++gone; });
  }
  StopWake waiting([&] { ++early; });
  EXPECT_FALSE(stop_requested());
  request_stop();
  EXPECT_TRUE(stop_requested());
  EXPECT_EQ(early.load(), 1);
  EXPECT_EQ(gone.load(), 0);
  StopWake after([&] { ++late; });
  EXPECT_EQ(late.load(), 1);
  clear_stop_request();
  EXPECT_FALSE(stop_requested());
}

// A pause of ten minutes ends when the request arrives from another thread;
// with no request a short pause runs out and says so.
TEST_F(StopRequestTest, APauseEndsAtTheRequest) {
  EXPECT_TRUE(pause_unless_stopped(std::chrono::milliseconds(1)));
  auto pausing = std::async(std::launch::async, [] { return pause_unless_stopped(std::chrono::minutes(10)); });
  request_stop();
  ASSERT_EQ(pausing.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(pausing.get());
  EXPECT_FALSE(pause_unless_stopped(std::chrono::minutes(10))) << "a pause begun after the request";
}

}  // namespace
}  // namespace qor

/*
 * Lets a test decide by hand when timers fire, what time it is and which log records count.
 * Starting or cancelling a timer only sets flags; its function runs solely inside fire(), on the
 * calling thread. The factory keeps a shared pointer to each timer it makes, so a test can find
 * and fire them later. The log capture hooks into the root logger for its lifetime, and its
 * queries work on a copy of the records.
 */
#include "support/qor_fake_core.hpp"

#include <algorithm>
#include <utility>

namespace qor::test {

FakeTimer::FakeTimer(double interval_s, std::function<void()> function, std::string name, std::uint64_t ident)
    : interval_(interval_s), function_(std::move(function)), name_(std::move(name)), ident_(ident) {}

void FakeTimer::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  started_ = true;
}

void FakeTimer::cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  cancelled_ = true;
}

// Gives 0 until start(); afterwards the number stays, even once the timer is cancelled or has
// fired.
std::uint64_t FakeTimer::ident() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return started_ ? ident_ : 0;
}

bool FakeTimer::started() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return started_;
}
bool FakeTimer::cancelled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelled_;
}
bool FakeTimer::fired() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fired_;
}
bool FakeTimer::armed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return started_ && !cancelled_ && !fired_;
}

// The flag is set under the lock and the function runs after it is released, so the function may
// query or cancel this same timer. Two racing calls run it once. A function that throws still
// leaves the timer fired.
bool FakeTimer::fire() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_ || cancelled_ || fired_) return false;
    fired_ = true;
  }
  if (function_) function_();
  return true;
}

TimerPtr FakeTimerFactory::make_timer(double interval_s, std::function<void()> function, std::string name) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counted before the new timer joins the list: with two armed timers, making a third records 2,
  // not 3.
  std::size_t armed_now = 0;
  for (const auto& t : timers_) armed_now += t->armed() ? 1 : 0;
  most_armed_at_creation_ = std::max(most_armed_at_creation_, armed_now);
  auto timer = std::make_shared<FakeTimer>(interval_s, std::move(function), std::move(name), next_ident_++);
  timers_.push_back(timer);
  return timer;
}

std::vector<std::shared_ptr<FakeTimer>> FakeTimerFactory::timers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return timers_;
}

std::vector<std::shared_ptr<FakeTimer>> FakeTimerFactory::armed() const {
  std::vector<std::shared_ptr<FakeTimer>> out;
  // Goes through timers(), which locks and copies; holding mutex_ here as well would deadlock.
  for (const auto& t : timers()) {
    if (t->armed()) out.push_back(t);
  }
  return out;
}

std::shared_ptr<FakeTimer> FakeTimerFactory::last() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return timers_.empty() ? nullptr : timers_.back();
}

std::size_t FakeTimerFactory::most_armed_at_creation() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return most_armed_at_creation_;
}

bool FakeTimerFactory::fire_armed() {
  auto list = armed();
  if (list.empty()) return false;
  // The list keeps creation order, so the back is the newest. No factory lock is held here, so the
  // function may make its next timer.
  return list.back()->fire();
}

FakeClock::FakeClock(std::chrono::system_clock::time_point start) : now_(start) {}

std::chrono::system_clock::time_point FakeClock::now() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return now_;
}
void FakeClock::advance(std::chrono::microseconds by) {
  std::lock_guard<std::mutex> lock(mutex_);
  now_ += by;
}
void FakeClock::set(std::chrono::system_clock::time_point to) {
  std::lock_guard<std::mutex> lock(mutex_);
  now_ = to;
}
std::function<std::chrono::system_clock::time_point()> FakeClock::function() {
  // Captures this, so the clock must outlive every copy of the function.
  return [this] { return now(); };
}

class LogCapture::Handler final : public LogHandler {
 public:
  std::vector<LogRecord> records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
  }

 protected:
  void emit(const LogRecord& record) override {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(record);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

LogCapture::LogCapture() : handler_(std::make_shared<Handler>()), saved_level_(root_logger().level()) {
  root_logger().set_level(DEBUG);
  root_logger().add_handler(handler_);
}

LogCapture::~LogCapture() {
  root_logger().remove_handler(handler_);
  // Restores the level found at construction, so overlapping captures must end in reverse order.
  root_logger().set_level(saved_level_);
}

std::vector<LogRecord> LogCapture::records() const { return handler_->records(); }

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (const auto& r : records()) out.push_back(r.message);
  return out;
}

std::size_t LogCapture::count(const std::string& text) const {
  std::size_t n = 0;
  for (const auto& r : records()) n += r.message == text ? 1 : 0;
  return n;
}

std::size_t LogCapture::count_containing(const std::string& piece) const {
  std::size_t n = 0;
  // A record counts once however often it holds the piece; an empty piece matches every record.
  for (const auto& r : records()) n += r.message.find(piece) != std::string::npos ? 1 : 0;
  return n;
}

void LogCapture::clear() { handler_->clear(); }

}  // namespace qor::test

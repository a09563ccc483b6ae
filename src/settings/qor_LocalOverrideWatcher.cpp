#include "settings/qor_LocalOverrideWatcher.hpp"

#include "settings/qor_ObelonAgentSettings.hpp"

namespace qor {

// The watcher's thread: waits until the stop event is set.
class ObelonAgentLocalSettingsOverrideAuditing::Worker : public AgentThread {
 public:
  Worker() : AgentThread(std::string(kThreadName)) {}

  void request_stop() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
  }

 protected:
  void run() override {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return stop_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
};

ObelonAgentLocalSettingsOverrideAuditing::ObelonAgentLocalSettingsOverrideAuditing(ObelonAgentSettings& settings,
                                                                                   double join_timeout)
    : settings_(settings), join_timeout_(join_timeout), worker_(std::make_shared<Worker>()) {}

ObelonAgentLocalSettingsOverrideAuditing::~ObelonAgentLocalSettingsOverrideAuditing() {
  // A thread still waiting is told to stop; its state outlives this object.
  worker_->request_stop();
}

void ObelonAgentLocalSettingsOverrideAuditing::start() { worker_->start(); }

void ObelonAgentLocalSettingsOverrideAuditing::cease() {
  worker_->request_stop();
  if (worker_->is_started()) worker_->join(join_timeout_);
}

bool ObelonAgentLocalSettingsOverrideAuditing::is_alive() const { return worker_->is_alive(); }

}  // namespace qor

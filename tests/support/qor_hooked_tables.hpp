// A process table and a socket table that pass every call on to real ones
// and first call a hook with the call's name and pid (0 where the call has
// none), so that a test can change the host (end a process, give its pid to
// another, see qor_pid_namespace.hpp) before any one read of a consumer.
// `AccessSweep` counts the calls and acts before a chosen one. Test code only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/qor_ProcessTable.hpp"
#include "platform/qor_SocketTable.hpp"

namespace qor::test {

using TableHook = std::function<void(std::string_view call, int pid)>;

class HookedProcessTable : public ProcessTable {
 public:
  HookedProcessTable(std::shared_ptr<ProcessTable> inner, TableHook hook)
      : inner_(std::move(inner)), hook_(std::move(hook)) {}

  std::vector<int> pids() const override {
    hook_("pids", 0);
    return inner_->pids();
  }
  ProcessInfo read(int pid, AttributeSet attrs) const override {
    hook_("read", pid);
    return inner_->read(pid, attrs);
  }
  std::vector<SocketConnection> connections(int pid) const override {
    hook_("connections", pid);
    return inner_->connections(pid);
  }
  void send_signal(int pid, int signal) override {
    hook_("send_signal", pid);
    inner_->send_signal(pid, signal);
  }
  void send_signal_checked(int pid, double create_time, int signal) override {
    hook_("send_signal_checked", pid);
    inner_->send_signal_checked(pid, create_time, signal);
  }
  std::vector<ProcessInfo> read_all(AttributeSet attrs, const ReadFailureHandler& on_failure = {}) const override {
    hook_("read_all", 0);
    return inner_->read_all(attrs, on_failure);
  }
  ProcessInfo read_opening(int pid, AttributeSet attrs, OpenedProcess& opened) const override {
    hook_("read_opening", pid);
    return inner_->read_opening(pid, attrs, opened);
  }
  ProcessInfo read_reusing(int pid, AttributeSet attrs, const OpenedProcess& opened) const override {
    hook_("read_reusing", pid);
    return inner_->read_reusing(pid, attrs, opened);
  }
  ProcessInfo read_opened(int pid, AttributeSet attrs, const OpenedProcess& opened) const override {
    hook_("read_opened", pid);
    return inner_->read_opened(pid, attrs, opened);
  }
  std::optional<double> start_time_now() const override {
    hook_("start_time_now", 0);
    return inner_->start_time_now();
  }

 private:
  std::shared_ptr<ProcessTable> inner_;
  TableHook hook_;
};

class HookedSocketTable : public SocketTable {
 public:
  HookedSocketTable(std::shared_ptr<SocketTable> inner, TableHook hook)
      : inner_(std::move(inner)), hook_(std::move(hook)) {}

  std::vector<SocketConnection> connections(std::string_view kind = "inet") const override {
    hook_("sockets", 0);
    return inner_->connections(kind);
  }
  std::vector<SocketConnection> process_connections(int pid, std::string_view kind = "inet") const override {
    hook_("process_sockets", pid);
    return inner_->process_connections(pid, kind);
  }

 private:
  std::shared_ptr<SocketTable> inner_;
  TableHook hook_;
};

// Runs `act` once, before call number `at` (from 0) that reaches it, and
// records every call as "name:pid" so a test can tell which read it was.
class AccessSweep {
 public:
  AccessSweep(int at, std::function<void()> act) : at_(at), act_(std::move(act)) {}
  void operator()(std::string_view call, int pid) {
    calls_.push_back(std::string(call) + ":" + std::to_string(pid));
    if (count_++ == at_ && act_) act_();
  }
  TableHook hook() {
    return [this](std::string_view call, int pid) { (*this)(call, pid); };
  }
  // Whether the act ran (false once `at` is past the last call).
  bool acted() const { return count_ > at_; }
  const std::vector<std::string>& calls() const { return calls_; }
  // The call the act came before, "" when it did not run.
  std::string acted_before() const {
    return acted() ? calls_[static_cast<std::size_t>(at_)] : std::string();
  }

 private:
  int at_;
  int count_ = 0;
  std::function<void()> act_;
  std::vector<std::string> calls_;
};

}  // namespace qor::test

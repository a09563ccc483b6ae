// The cue sender: the one in-memory queue every cue producer puts its cues
// into, and the periodic tick that takes at most one cue every 3 seconds,
// offers it to the prefilter and hands every unclaimed cue to the server.
//
// Ownership: the instrument manager holds the sender (shared_ptr); cue
// producers hold it through the `cue_consumer` its hook installs; the
// server interface keeps it as its ServerCueSenderKind.
//
// Thread-safety: `queue_cue` runs on any producer's thread; the tick on the
// periodic thread "CueSendingInstrumentSupport-qor.Application.CueSending-
// PeriodicThreaded"; begin, cease_support and cease on the manager's
// thread. One non-recursive lock guards the flags, the swap of the queue,
// each put, the tick's take and the whole of `cease`; the tick holds it to
// read its flags and take a cue, never while it matches or delivers one
// (delivery may queue settings-change cues back in). The queue pointer is
// read through its own short lock; the running byte total is atomic.
//
// Blocking: `queue_cue` waits only for the lock (and, while stopping or
// beyond the memory bound, for the backlog push, outside the lock; a
// stopping push waits no longer than the stop's deadline). Nothing waits
// for the backlog while it holds the lock, except the stop's flush, which
// its deadline bounds. A tick never sleeps: on an empty queue it ends at once
// and listens for 0.3 s, and a cue queued meanwhile calls the next tick at
// once, just as a tick waiting 0.3 s for it would have taken it. A tick
// waits for the prefilter's writers and the delivery. `cease` does not wait
// for a tick's delivery, but (unlike the bare contract) joins the periodic
// thread for at most its timeout, so a later `begin` never leaves two
// threads ticking.
//
// No cue is lost at a clean stop: from `cease_support` on the sender
// delivers nothing more. The cue its tick has taken is held by the server
// interface from the take (see `hold_cue`) until its transaction ends. The
// stop hands the cues the memory bound has taken out of the queue but not
// yet pushed, then every cue its queue holds, oldest first, to the server
// interface's `stop_delivery`, which ends a backlog drain after its post in
// flight, keeps the held cue and then those cues in the disk backlog and
// saves the backlog once (or counts what its deadline leaves); the held
// cue's transaction then posts nothing, and cues handed over later (a
// producer's list in one call) are pushed to the backlog at once, behind
// them. None of this consults the prefilter, whose destinations may be
// network exchanges: the stop makes none. At the next start the backlog's
// drain offers each record to the prefilter before it posts it, so claimed
// cues reach their destinations, not the server. `cease` does the same for
// anything left. The sender's lock is held across that flush (so later
// cues cannot overtake it) and is taken before the backlog's lock, never
// after it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/qor_InstrumentAbstract.hpp"
#include "core/qor_InstrumentMixin.hpp"
#include "core/qor_threadingtools.hpp"
#include "cues/qor_CuePrefilteringProviderInstrument.hpp"
#include "cues/qor_CueSchema.hpp"
#include "server/qor_ObelonServerInterface.hpp"

namespace qor {

// An unbounded first-in-first-out queue with done marks: `put` never
// waits, `get` waits up to a time-out, `join` waits until every element put
// has been marked done. Thread-safe.
template <class T>
class FifoQueue {
 public:
  void put(T item) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(std::move(item));
    ++unfinished_;
    not_empty_.notify_one();
  }
  // The head element, waiting at most `timeout_s`; none when nothing came.
  std::optional<T> get(double timeout_s) {
    std::unique_lock<std::mutex> lock(mutex_);
    not_empty_.wait_for(lock, std::chrono::duration<double>(timeout_s), [this] { return !items_.empty(); });
    return pop_locked();
  }
  std::optional<T> get_nowait() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pop_locked();
  }
  void task_done() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (unfinished_ == 0) return;
    if (--unfinished_ == 0) all_done_.notify_all();
  }
  void join() {
    std::unique_lock<std::mutex> lock(mutex_);
    all_done_.wait(lock, [this] { return unfinished_ == 0; });
  }
  std::size_t qsize() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }

 private:
  std::optional<T> pop_locked() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable all_done_;
  std::deque<T> items_;
  std::size_t unfinished_ = 0;
};

class CueSendingInstrumentSupport;

// "None" without a target or a queue, else the queue's depth.
std::string _format_qsize_of_queue_or_none(const CueSendingInstrumentSupport* target);

class CueSendingInstrumentSupport final
    : public WantsCuePrefilter,
      public WantsServerInterface,
      public InstrumentSupportProvider,
      public PostRegisterHookProvider,
      public ServerCueSenderKind,
      public Instrument<CueSendingInstrumentSupport, PeriodicThreaded<InstrumentAbstract>> {
 public:
  static constexpr std::string_view kClassName = "CueSendingInstrumentSupport";
  static constexpr std::string_view kFacility = "qor.Application.CueSending";
  static std::vector<std::string> DependencyList() { return {}; }

  static constexpr int kPrefilterDelay = 20;
  static constexpr double kQueueGetTimeoutSeconds = 0.3;
  // The high-memory mark, and the bound over the cues waiting in memory
  // (this queue and the server interface's cues held in memory together),
  // counted by their serialised size.
  static constexpr double kMemoryWarningBytes = 50'000'000.0;

  using Queue = FifoQueue<CuePtr>;
  // Delivers one unclaimed cue through the server interface; the result of
  // its `try_transact_with_server`.
  using CueDelivery = std::function<bool(ObelonServerInterface& server_interface, const CuePtr& cue)>;
  // The bytes a queued cue counts for.
  using CueRecordSize = std::function<double(const CueSchema& cue)>;

  CueSendingInstrumentSupport();

  // "v"/"r": "CueSendingInstrumentSupport[Depth:N]"; "s"/"": the class
  // name; anything else: none.
  std::optional<std::string> format(std::string_view format_spec) const;
  std::string py_str() const override { return format("s").value_or(""); }
  std::string py_repr() const override { return format("r").value_or(""); }
  std::string identification() const override { return py_repr(); }

  void post_register_hook(InstrumentAbstract& instrument) override;
  void begin() override;
  void queue_cue(std::shared_ptr<const CueSchema> cue) override;
  // Several cues at once: queued one by one, or, while stopping, kept in
  // the backlog by one call (one save).
  void queue_cues(std::vector<CuePtr> cues);
  // The tick.
  void operator()() override;
  bool claimed_by_prefilter(const CuePtr& cue) override;
  void cease_support() override;
  void cease(double timeout_s) override;

  std::shared_ptr<Queue> queue() const;
  double queue_size() const { return queue_size_.load(); }
  int prefilter_delay() const { return prefilter_delay_.load(); }
  int prefilter_delay_count() const { return prefilter_delay_count_.load(); }

  // Seams: the delivery (none: the server interface's
  // `try_transact_with_server`), the record size, and the tick interval of
  // the periodic thread (tests).
  void set_delivery(CueDelivery delivery) { delivery_.set(std::move(delivery)); }
  void set_record_size(CueRecordSize record_size) { record_size_.set(std::move(record_size)); }
  void set_interval_seconds(Json interval_seconds) { interval_seconds_.set(std::move(interval_seconds)); }

 protected:
  Json _interval_seconds() const override { return interval_seconds_.get(); }
  bool _run_on_start() const override { return false; }

 private:
  void set_queue(std::shared_ptr<Queue> queue);
  // The stop, under `_lock`: cues handed over from now on go to the
  // backlog; what the queue holds goes there now, through the server
  // interface's `stop_delivery`. `operation` names the caller in the line.
  void stop_sending_locked(std::string_view operation);
  // Pushes cues handed over while stopping to the backlog, in one call.
  void keep_in_backlog(const std::vector<CuePtr>& cues);
  // A cue the memory bound took out of the queue, on its way to the
  // backlog on the producer's thread. Whichever of that push and a stop
  // claims it first keeps it.
  struct OverflowCue {
    explicit OverflowCue(CuePtr c) : cue(std::move(c)) {}
    const CuePtr cue;
    std::atomic<bool> claimed{false};
  };

  std::mutex _lock;  // not re-entrant
  bool _accepting = false;
  bool _sending = false;
  // Set by cease_support and cease, cleared by begin: cues handed over now
  // go to the backlog.
  bool _stopping = false;

  mutable std::mutex queue_ref_mutex_;
  std::shared_ptr<Queue> queue_;

  std::atomic<double> queue_size_{0.0};
  // Until when (steady clock, ns) the last tick listens for a cue; 0: none.
  std::atomic<std::int64_t> listen_until_ns_{0};
  std::atomic<int> prefilter_delay_{0};
  std::atomic<int> prefilter_delay_count_{0};

  // Cues dropped beyond the memory bound with no server interface to keep them.
  std::atomic<std::uint64_t> memory_dropped_{0};
  // The memory bound's cues on their way to the backlog (under `_lock`).
  std::vector<std::shared_ptr<OverflowCue>> overflow_;

  Guarded<CueDelivery> delivery_;
  Guarded<CueRecordSize> record_size_;
  Guarded<Json> interval_seconds_{Json(3)};
};

}  // namespace qor

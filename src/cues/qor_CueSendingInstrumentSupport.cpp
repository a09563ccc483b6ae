#include "cues/qor_CueSendingInstrumentSupport.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace qor {

namespace {

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr std::int64_t kListenNanoseconds =
    static_cast<std::int64_t>(CueSendingInstrumentSupport::kQueueGetTimeoutSeconds * 1e9);

}  // namespace

std::string _format_qsize_of_queue_or_none(const CueSendingInstrumentSupport* target) {
  try {
    if (target == nullptr) return "None";
    const std::shared_ptr<CueSendingInstrumentSupport::Queue> queue = target->queue();
    if (!queue) return "None";
    return std::to_string(queue->qsize());
  } catch (...) {
    return "None";
  }
}

CueSendingInstrumentSupport::CueSendingInstrumentSupport()
    : record_size_(CueRecordSize([](const CueSchema& cue) { return static_cast<double>(cue.as_binary().size()); })) {}

std::optional<std::string> CueSendingInstrumentSupport::format(std::string_view format_spec) const {
  if (format_spec == "v" || format_spec == "r") {
    // Appended, not chained with operator+: GCC 12 reports a false
    // array-bounds overflow for such chains at -O2.
    std::string text(class_name());
    text += "[Depth:";
    text += _format_qsize_of_queue_or_none(this);
    text += "]";
    return text;
  }
  if (format_spec == "s" || format_spec.empty()) return std::string(class_name());
  return std::nullopt;
}

std::shared_ptr<CueSendingInstrumentSupport::Queue> CueSendingInstrumentSupport::queue() const {
  std::lock_guard<std::mutex> lock(queue_ref_mutex_);
  return queue_;
}

void CueSendingInstrumentSupport::set_queue(std::shared_ptr<Queue> queue) {
  std::lock_guard<std::mutex> lock(queue_ref_mutex_);
  queue_ = std::move(queue);
}

void CueSendingInstrumentSupport::post_register_hook(InstrumentAbstract& instrument) {
  auto* producer = dynamic_cast<CueProducerInstrumentAbstract*>(&instrument);
  if (producer == nullptr) return;
  std::shared_ptr<CueSendingInstrumentSupport> self =
      std::static_pointer_cast<CueSendingInstrumentSupport>(shared_from_this());
  producer->cue_consumer = [self](CuePtr cue) { self->queue_cue(std::move(cue)); };
  producer->cue_list_consumer = [self](std::vector<CuePtr> cues) { self->queue_cues(std::move(cues)); };
}

void CueSendingInstrumentSupport::begin() {
  _logger_debug("Begin for %r Progressing.", *this);
  {
    std::lock_guard<std::mutex> lock(_lock);
    set_queue(std::make_shared<Queue>());
    _accepting = true;
    _sending = true;
    _stopping = false;
    prefilter_delay_.store(kPrefilterDelay);
  }
  if (const std::shared_ptr<ObelonServerInterface> si = server_interface) si->resume_delivery();
  Instrument::begin();
  _logger_debug("Begin for %r is Complete.", *this);
}

void CueSendingInstrumentSupport::queue_cue(std::shared_ptr<const CueSchema> cue) {
  std::unique_lock<std::mutex> lock(_lock);
  if (!_accepting) {
    if (!_stopping || !cue) {
      _logger_debug("Call for %r is Complete with State(Accepting: False)", *this);
      return;
    }
    // Stopping: the cue is kept in the backlog instead of being lost.
    _logger_debug("Call for %r is Complete with State(Accepting: False) and Result(Kept in Backlog) and Cue(%s)",
                  *this, cue->summary());
    lock.unlock();
    keep_in_backlog({cue});
    return;
  }
  const CueRecordSize record_size = record_size_.get();
  const double size = cue ? record_size(*cue) : 0.0;
  const std::shared_ptr<Queue> q = queue();
  q->put(std::move(cue));
  // A tick that found the queue empty listens for a while: this cue is its.
  std::int64_t until = listen_until_ns_.load();
  if (until != 0 && steady_ns() < until && listen_until_ns_.compare_exchange_strong(until, 0)) {
    if (const auto thread = std::dynamic_pointer_cast<PeriodicThread>(current_thread())) thread->call_soon();
  }
  const double total = queue_size_.fetch_add(size) + size;
  if (total > kMemoryWarningBytes) {
    _logger_debug("Memory used IN CueSendingInstrumenSupport::queue_cue to server is HIGH: %f MB.",
                  total / 1'000'000.0);
  }
  // One bound over what waits in memory: this queue and the cues the
  // server interface holds in memory share it. Beyond it the oldest cues
  // leave the queue for the disk backlog (outside this lock: the push may
  // wait for the disk).
  const std::shared_ptr<ObelonServerInterface> si = server_interface;
  const double bound = kMemoryWarningBytes - (si ? si->unstored_bytes() : 0.0);
  std::vector<std::shared_ptr<OverflowCue>> overflow;
  while (q->qsize() > 1 && queue_size_.load() > bound) {
    std::optional<CuePtr> oldest = q->get_nowait();
    if (!oldest) break;
    queue_size_.fetch_sub(*oldest ? record_size(**oldest) : 0.0);
    q->task_done();
    if (*oldest) overflow.push_back(std::make_shared<OverflowCue>(std::move(*oldest)));
  }
  // Until pushed, a stop finds them here.
  if (si) overflow_.insert(overflow_.end(), overflow.begin(), overflow.end());
  lock.unlock();
  for (const std::shared_ptr<OverflowCue>& entry : overflow) {
    const CuePtr& oldest = entry->cue;
    if (si) {
      _logger_debug("Call for %r Progressing with Result(Beyond the Memory Bound, Kept in Backlog) and Cue(%s)", *this,
                    oldest->summary());
      si->_queue_cue(*oldest, [&entry] { return !entry->claimed.exchange(true); });
      std::lock_guard<std::mutex> relock(_lock);
      std::erase(overflow_, entry);
    } else {
      const std::uint64_t dropped = memory_dropped_.fetch_add(1) + 1;
      _logger().log(ERROR, "QueueCue for %r dropped a Cue beyond the bound of the Cues waiting in memory, Count(%i) so far.",
                    *this, dropped);
    }
  }
}

void CueSendingInstrumentSupport::queue_cues(std::vector<CuePtr> cues) {
  std::erase(cues, nullptr);
  if (cues.empty()) return;
  {
    std::unique_lock<std::mutex> lock(_lock);
    if (!_accepting && _stopping) {
      _logger_debug("Call for %r is Complete with State(Accepting: False) and Result(Kept in Backlog) and Count(%i)",
                    *this, cues.size());
      lock.unlock();
      keep_in_backlog(cues);
      return;
    }
  }
  for (CuePtr& cue : cues) queue_cue(std::move(cue));
}

void CueSendingInstrumentSupport::operator()() {
  const std::shared_ptr<CuePrefilterKind> prefilter = cue_prefilter;
  if (prefilter && prefilter->definition_version() == 0 &&
      prefilter_delay_count_.load() < prefilter_delay_.load()) {
    prefilter_delay_count_.fetch_add(1);
    return;
  }
  const std::shared_ptr<Queue> q = queue();
  if (!q) return;
  const std::shared_ptr<ObelonServerInterface> si = server_interface;
  CuePtr cue;
  {
    std::lock_guard<std::mutex> lock(_lock);
    if (_stopping) return;
    std::optional<CuePtr> taken = q->get_nowait();
    if (!taken) {
      // Rather than sleep up to 0.3 s for a cue, the tick ends here and
      // keeps listening: a cue queued in that time calls the next tick at
      // once (queue_cue), so it leaves when a waiting tick would have taken
      // it. An idle tick thus costs no sleep and no wake-up of its own.
      if (_sending) listen_until_ns_.store(steady_ns() + kListenNanoseconds);
      return;
    }
    cue = std::move(*taken);
    queue_size_.fetch_sub(cue ? record_size_.get()(*cue) : 0.0);
    q->task_done();
    // Taken and held in one step under the lock that a stop holds: a stop
    // from now on keeps this cue, ahead of those still queued. The hold
    // waits for nothing (not for the backlog, whose save may hang).
    if (si && cue) si->hold_cue(cue);
  }
  struct Hold {
    const std::shared_ptr<ObelonServerInterface>& si;
    const CuePtr& cue;
    ~Hold() {
      if (si) si->release_cue(cue);
    }
  } hold{si, cue};
  const CueDelivery delivery = delivery_.get();
  if (claimed_by_prefilter(cue)) return;
  if (!si || !cue) return;
  if (delivery) {
    delivery(*si, cue);
  } else {
    si->try_transact_with_server(cue);
  }
}

bool CueSendingInstrumentSupport::claimed_by_prefilter(const CuePtr& cue) {
  const std::shared_ptr<CuePrefilterKind> prefilter = cue_prefilter;
  if (!prefilter) return false;
  const std::optional<Json> claimed = prefilter->find_match(cue);
  return claimed && py_truthy(*claimed);
}

void CueSendingInstrumentSupport::cease_support() {
  _logger_debug("CeaseSupport for %r Progressing.", *this);
  {
    std::lock_guard<std::mutex> lock(_lock);
    _accepting = false;
    stop_sending_locked("CeaseSupport");
  }
  _logger_debug("CeaseSupport for %r is Complete.", *this);
}

void CueSendingInstrumentSupport::cease(double timeout_s) {
  _logger_debug("Cease for %r Progressing.", *this);
  {
    std::lock_guard<std::mutex> lock(_lock);
    _accepting = false;
    _sending = false;
    stop_sending_locked("Cease");
  }
  _logger_debug("Cease for %r is Complete.", *this);
  // The periodic thread stops too (outside the lock: its tick takes it).
  Instrument::cease(timeout_s);
}

void CueSendingInstrumentSupport::stop_sending_locked(std::string_view operation) {
  _stopping = true;
  listen_until_ns_.store(0);
  std::vector<std::string> records;
  // The memory bound's cues still on their way are older than the queue's;
  // those whose push has not taken the backlog yet are the stop's now.
  for (const std::shared_ptr<OverflowCue>& entry : overflow_) {
    if (entry->claimed.exchange(true)) continue;
    try {
      records.push_back(entry->cue->as_binary());
    } catch (const std::exception& error) {
      _logger_debug("Backlog for %r is Complete with UnexpectedException(%s).", *this, std::string(error.what()));
    }
  }
  if (const std::shared_ptr<Queue> q = queue()) {
    while (std::optional<CuePtr> cue = q->get_nowait()) {
      try {
        if (*cue) records.push_back((*cue)->as_binary());
      } catch (const std::exception& error) {
        _logger_debug("Backlog for %r is Complete with UnexpectedException(%s).", *this, std::string(error.what()));
      }
      q->task_done();
    }
    // A cue the tick takes is marked done in the same step, under the lock.
    q->join();
  }
  queue_size_.store(0.0);
  const std::shared_ptr<ObelonServerInterface> si = server_interface;
  if (!records.empty()) {
    _logger_debug("%s for %r Progressing with Step(Backlog) and Count(%i).", std::string(operation), *this,
                  records.size());
  }
  if (!si) {
    if (!records.empty()) _logger_debug("Backlog for %r is Complete with Result(No Server Interface).", *this);
    return;
  }
  // Also without records: a drain under way stops, and its progress is saved.
  try {
    si->stop_delivery(records);
  } catch (const std::exception& error) {
    _logger_debug("Backlog for %r is Complete with UnexpectedException(%s).", *this, std::string(error.what()));
  }
}

void CueSendingInstrumentSupport::keep_in_backlog(const std::vector<CuePtr>& cues) {
  try {
    const std::shared_ptr<ObelonServerInterface> si = server_interface;
    if (!si) {
      for (const CuePtr& cue : cues) {
        _logger_debug("Backlog for %r is Complete with Result(No Server Interface) and Cue(%s).", *this,
                      cue->summary());
      }
      return;
    }
    std::vector<std::string> records;
    records.reserve(cues.size());
    for (const CuePtr& cue : cues) records.push_back(cue->as_binary());
    // Bounded by the stop's deadline, as the stop's own work is.
    si->stop_delivery(records);
  } catch (const std::exception& error) {
    _logger_debug("Backlog for %r is Complete with UnexpectedException(%s).", *this, std::string(error.what()));
  }
}

}  // namespace qor

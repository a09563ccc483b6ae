#include "cues/qor_CueSendingInstrumentSupport.hpp"

namespace qor {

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
    : record_size_(CueRecordSize([](const CueSchema&) { return static_cast<double>(sizeof(CueSchema)); })) {}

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
    keep_in_backlog(cue);
    return;
  }
  const double size = cue ? record_size_.get()(*cue) : 0.0;
  queue()->put(std::move(cue));
  const double total = queue_size_.fetch_add(size) + size;
  if (total > kMemoryWarningBytes) {
    _logger_debug("Memory used IN CueSendingInstrumenSupport::queue_cue to server is HIGH: %f MB.",
                  total / 1'000'000.0);
  }
}

void CueSendingInstrumentSupport::operator()() {
  bool sending = false;
  {
    std::lock_guard<std::mutex> lock(_lock);
    sending = _sending;
  }
  const std::shared_ptr<CuePrefilterKind> prefilter = cue_prefilter;
  if (prefilter && prefilter->definition_version() == 0 &&
      prefilter_delay_count_.load() < prefilter_delay_.load()) {
    prefilter_delay_count_.fetch_add(1);
    return;
  }
  const std::shared_ptr<Queue> q = queue();
  if (!q) return;
  std::optional<CuePtr> taken = sending ? q->get(kQueueGetTimeoutSeconds) : q->get_nowait();
  if (!taken) return;
  CuePtr cue = std::move(*taken);
  const double size = cue ? record_size_.get()(*cue) : 0.0;
  const CueDelivery delivery = delivery_.get();
  queue_size_.fetch_sub(size);
  q->task_done();
  if (prefilter) {
    const std::optional<Json> claimed = prefilter->find_match(cue);
    if (claimed && py_truthy(*claimed)) return;
  }
  const std::shared_ptr<ObelonServerInterface> si = server_interface;
  if (!si || !cue) return;
  if (delivery) {
    delivery(*si, cue);
  } else {
    si->try_transact_with_server(cue);
  }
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
  std::vector<std::string> records;
  if (const std::shared_ptr<Queue> q = queue()) {
    while (std::optional<CuePtr> cue = q->get_nowait()) {
      try {
        if (*cue) records.push_back((*cue)->as_binary());
      } catch (const std::exception& error) {
        _logger_debug("Backlog for %r is Complete with UnexpectedException(%s).", *this, std::string(error.what()));
      }
      q->task_done();
    }
    // A cue the tick has just taken is marked done before it is matched.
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

void CueSendingInstrumentSupport::keep_in_backlog(const CuePtr& cue) {
  try {
    const std::shared_ptr<ObelonServerInterface> si = server_interface;
    if (!si) {
      _logger_debug("Backlog for %r is Complete with Result(No Server Interface) and Cue(%s).", *this, cue->summary());
      return;
    }
    si->_queue_cue(*cue);
  } catch (const std::exception& error) {
    _logger_debug("Backlog for %r is Complete with UnexpectedException(%s).", *this, std::string(error.what()));
  }
}

}  // namespace qor

// Cue delivery of ObelonServerInterface: the post with its reactions, the
// on-disk backlog of rejected cues, the spool of dismissed cues, the
// transaction that ties them together, the settings sync that an accepted
// post starts, and the containment check-in.
#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/qor_StopRequest.hpp"
#include "common/qor_json.hpp"
#include "common/qor_pytext.hpp"
#include "server/qor_ObelonClientTokenManager.hpp"
#include "server/qor_ObelonServerInterface.hpp"
#include "platform/qor_PlatformFacts.hpp"
#include "server/qor_urltools.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"
#include "storage/qor_FifoDiskQueue.hpp"
#include "storage/qor_storagefiles.hpp"

namespace qor {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSuspiciousExecutableFacility = "qor.Watcher.Directory.Executable.Suspicious";
constexpr double kTempHeartbeatSeconds = 6.0;
constexpr std::string_view kDismissedFacility = "qor.ObelonServerInterface.CueDismissed";
// What the ERROR line of a record the backlog had no room for says went.
constexpr std::string_view kNoRoomAtTheByteLimit = "a Cue with no room left under the Backlog's byte limit";
constexpr std::array<std::string_view, 3> containment_keys{
    "qor.Containment.Enabled", "qor.Containment.WhitelistedAddresses", "qor.Containment.CheckinIntervalSeconds"};

// Takes `lock` by `deadline` on the monotonic clock. The lock is tried in
// short waits rather than by the mutex's own timed wait, whose monotonic
// form the thread sanitizer of this toolchain does not see (it would report
// the later unlock as one of an unlocked mutex); a wall-clock wait could
// stretch with a clock set back.
bool lock_backlog_until(std::unique_lock<std::timed_mutex>& lock, std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono_literals;
  while (!lock.try_lock()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(2ms, deadline - now));
  }
  return true;
}

// The form encoding of one value: unreserved bytes kept, space as "+",
// every other byte as %XX.
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
        c == '-' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string bool_text(bool value) { return value ? "True" : "False"; }

// The spool files ("dmc-*") of a directory, oldest first (modification
// time, then name), with their sizes.
struct SpoolFile {
  fs::path path;
  fs::file_time_type mtime;
  std::uintmax_t size;
};

std::vector<SpoolFile> list_spool(const fs::path& directory) {
  std::vector<SpoolFile> files;
  for (const auto& entry : fs::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("dmc-", 0) != 0 || !entry.is_regular_file()) continue;
    files.push_back({entry.path(), entry.last_write_time(), entry.file_size()});
  }
  std::sort(files.begin(), files.end(), [](const SpoolFile& a, const SpoolFile& b) {
    if (a.mtime != b.mtime) return a.mtime < b.mtime;
    return a.path.native() < b.path.native();
  });
  return files;
}

// The one temporary file of the spool's writes. A write the process's end
// cut short leaves it behind; the next write replaces it, so at most one
// such file exists. No listing of the spool takes it for a spool file.
constexpr std::string_view kSpoolTemporary = ".dmc.tmp";

// Writes a spool file whole: the bytes go to the spool's temporary file,
// which is synced and renamed to the spool file's name, so that a process
// ended at any moment leaves no spool file or the whole one. 0600; a link
// at the name is replaced, never written through. Only the cue sender's
// thread writes the spool.
void write_spool_file(const fs::path& path, std::string_view text) {
  const fs::path temporary = path.parent_path() / std::string(kSpoolTemporary);
  storagefiles::write_file_atomically(path.string(), text,
                                      storagefiles::AtomicWriteOptions{0600, false, temporary.string()});
}

// Removes the temporaries of spool writes cut short when each write had a
// temporary name of its own (".dmc-<uuid>.tmp").
void remove_spool_leftovers(const fs::path& directory) {
  for (const auto& entry : fs::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 9 && name.rfind(".dmc-", 0) == 0 && name.compare(name.size() - 4, 4, ".tmp") == 0) {
      std::error_code ignored;
      fs::remove(entry.path(), ignored);
    }
  }
}

// The cue mapping of a backlog record: its parsed array's first element.
const Json& record_cue(const Json& parsed) {
  if (!parsed.is_array()) throw KeyError("0");
  if (parsed.empty()) throw IndexError("list index out of range");
  return parsed.at(0);
}

// Whether the prefilter claims a backlog record's cue mapping (then it went
// to the prefilter's destinations); a record that is no mapping is nothing
// a prefilter could claim. A failing destination raises.
bool claimed_by_prefilter(ServerCueSenderKind& sender, const Json& mapping) {
  return mapping.is_object() && sender.claimed_by_prefilter(CueSchema::from_dict(mapping));
}

std::string json_field_text(const Json& cue, std::string_view name) {
  if (!cue.is_object()) return "<unknown>";
  const auto it = cue.find(std::string(name));
  if (it == cue.end()) return "<unknown>";
  return qor::py_str(*it);
}

}  // namespace

// ---- settings sync ---------------------------------------------------------------

void ObelonServerInterface::_report_settings_change(const std::string& path_name) {
  const Json value = settings.get(path_name);
  const std::shared_ptr<ServerCueSenderKind> sender = _cue_sender.load().lock();
  if (!sender) return;
  sender->queue_cue(std::make_shared<const SettingsChangeCueSchema>(path_name, 2, value));
}

bool ObelonServerInterface::_update_settings_value(const std::string& path_fullname, const Json& path_valu) {
  const auto [old_hash, old_json] = settings.get_hash(path_fullname);
  const auto [new_hash, new_json] = ObelonAgentSettings::get_path_valu_hash_and_json(SettingValue(path_valu));
  if (new_hash == old_hash) return false;
  _logger_debug("UpdateSettings for %s Progressing with Step(Set Value) with Key(%s) and Value(%s).",
                identification(), path_fullname, qor::py_str(path_valu));
  // The server's values go through the settings object's checks; a refused
  // value leaves the old one in place.
  if (!settings.set_from_server(path_fullname, path_valu)) return false;
  if (exporter) exporter->export_settings_change(path_fullname, old_hash, old_json, new_hash, new_json);
  return true;
}

void ObelonServerInterface::_update_settings(const std::string& path_name) {
  const auto url = url_from_str(endpoint("Settings"));
  const std::string target = url->fullpath() + "?key=" + form_encode(path_name);
  const bool connection_debug = py_truthy(settings.get("qor.Application.Debug.Configuration.Enabled"));
  const ObelonServerResponse response =
      get_request_with_client_token(url->fullhost(), target, url->secure(), connection_debug);
  std::optional<std::string> body;
  if (response.response_status == 200) body = response.response_body;
  if (!body || body->empty()) {
    _logger_debug(
        "UpdateSettings with Host(%s) and Url(%s) and Secure(%s) and ConnectionDebugEnabled(%s) for %s resulted in "
        "Failure.",
        url->fullhost(), target, bool_text(url->secure()), bool_text(connection_debug), identification());
    return;
  }
  _logger_debug(
      "UpdateSettings with Host(%s) and Url(%s) and Secure(%s) and ConnectionDebugEnabled(%s) for %s Progressing "
      "with Response(%s).",
      url->fullhost(), target, bool_text(url->secure()), bool_text(connection_debug), identification(), *body);
  const Json value = json_loads(*body);
  if (value.is_object()) {
    for (const auto& [member, member_value] : value.items()) {
      _update_settings_value(path_name + "." + member, member_value);
    }
  } else {
    _update_settings_value(path_name, value);
  }
  _report_settings_change(path_name);
}

void ObelonServerInterface::_check_settings(const std::string& response_body) {
  Json hashes;
  try {
    hashes = json_loads(response_body);
  } catch (const std::exception&) {
    return;  // not UTF-8 or not JSON: nothing to compare
  }
  if (!hashes.is_object()) {
    _logger_debug("CheckSettings for %s skipped a Response that is not a JSON object.", identification());
    return;
  }
  for (const auto& [key, server_hash] : hashes.items()) {
    // One key's failure (a key this agent lacks, a value without a JSON
    // form, a reply that is not JSON, no token) never ends the post.
    try {
      const auto agent = settings.get_hash(key);
      if (server_hash.is_string() && server_hash.get_ref<const std::string&>() == agent.first) continue;
      _update_settings(key);
    } catch (const std::exception& error) {
      _logger_debug("CheckSettings for %s skipped SettingsPath(%s) after %s.", identification(), key,
                    std::string(error.what()).empty() ? std::string(typeid(error).name()) : std::string(error.what()));
    }
  }
}

// ---- backlog -----------------------------------------------------------------------

void ObelonServerInterface::_queue_cue(const CueSchema& cue) { _queue_cue(cue.as_binary(), true); }

void ObelonServerInterface::_queue_cue(const std::string& b_cue, bool /*already_bytes*/) {
  // The cue sender's thread and a stopping sender's callers may both push.
  std::lock_guard<std::timed_mutex> backlog_lock(backlog_mutex_);
  queue_cue_locked(b_cue);
}

void ObelonServerInterface::_queue_cue(const CueSchema& cue, const std::function<bool()>& still_ours) {
  const std::string b_cue = cue.as_binary();
  std::lock_guard<std::timed_mutex> backlog_lock(backlog_mutex_);
  if (!still_ours()) return;
  queue_cue_locked(b_cue);
}

void ObelonServerInterface::queue_cue_locked(const std::string& b_cue) {
  if (queue_record_locked(b_cue).changed) save_backlog_logged_locked();
  _logger_debug("QueueCue for %s is Complete.", identification());
}

FifoDiskQueue& ObelonServerInterface::open_backlog_locked() {
  if (!_byte_cue_deep_queue) {
    _byte_cue_deep_queue = _deep_queue_maker ? _deep_queue_maker() : _init_byte_cue_deep_queue();
    // Whatever opened it, the records an earlier run left are taken up.
    _earlier_backlog_checked = true;
  }
  return *_byte_cue_deep_queue;
}

ObelonServerInterface::BacklogPush ObelonServerInterface::push_record_locked(const std::string& b_cue,
                                                                              bool count_refusal) {
  const std::string id = identification();
  BacklogPush outcome;
  const auto unexpected = [&](const std::exception& error) {
    _logger_debug("QueueCue for %s is complete with State(DeepQueueChanged::False) and State(UnexpectedException::%s).",
                  id, std::string(error.what()));
    outcome.failed = true;
    return outcome;
  };
  const auto refused = [&](std::string_view what) {
    outcome.refused = true;
    if (count_refusal) count_backlog_drops_locked(1, what);
    return outcome;
  };
  // At most two pushes: the first, and after a full queue gave up its oldest
  // record. Each runs only when the one before failed, so a record is stored
  // once. At the byte limit nothing gives way: room comes free only in whole
  // chunks (up to a chunk's count of records), so making room for one record
  // would drop many older ones, a large record the most. The record that
  // does not fit is dropped itself instead, and a push costs at most one
  // record, as at the record limit. The opening of the queue and the drop of
  // the oldest are inside the same try as the push that follows, so an
  // error in either is one more failed push.
  enum class Push { Initial, QueueFullPushAgain };
  for (Push push = Push::Initial;;) {
    try {
      if (!_byte_cue_deep_queue) {
        open_backlog_locked();
        outcome.changed = true;
      }
      FifoDiskQueue& queue = *_byte_cue_deep_queue;
      if (push == Push::QueueFullPushAgain) {
        // The drop changes the queue, also when it fails part way. Every
        // record it drops is counted, also when it fails after dropping.
        outcome.changed = true;
        const std::int64_t before = queue.size();
        const auto count_dropped = [&] {
          if (queue.size() >= before) return;
          count_backlog_drops_locked(static_cast<std::uint64_t>(before - queue.size()),
                                     "a Cue of the Backlog at its record limit");
        };
        try {
          // One record goes, or the damaged chunk the read dropped instead.
          queue.drop_oldest();
        } catch (...) {
          count_dropped();
          throw;
        }
        count_dropped();
      }
      queue.push(b_cue);
      outcome.changed = outcome.stored = outcome.kept = true;
      _logger_debug("QueueCue for %s is progressing with State(DeepQueueChanged::True) and State(Push::%s).", id,
                    std::string(push == Push::Initial ? "Initial" : "QueueFullPushAgain"));
      return outcome;
    } catch (const ElementTooBig& error) {
      if (push != Push::Initial) return unexpected(error);
      _logger_debug("QueueCue for %s is complete with State(DeepQueueChanged::False) and State(Reason::ValueError).",
                    id);
      return refused("a Cue larger than the Backlog may hold");
    } catch (const Full& error) {
      if (push != Push::Initial) return unexpected(error);
      _logger_debug("QueueCue for %s is progressing with State(DeepQueueChanged::False) and State(Reason::Full).", id);
      // Checked before the oldest goes: dropping it would not make room.
      if (!_byte_cue_deep_queue->has_room_for(b_cue)) return refused(kNoRoomAtTheByteLimit);
      push = Push::QueueFullPushAgain;
    } catch (const QueueBytesExceeded& error) {
      if (push != Push::Initial) return unexpected(error);
      _logger_debug(
          "QueueCue for %s is progressing with State(DeepQueueChanged::False) and State(Reason::MemoryError).", id);
      return refused(kNoRoomAtTheByteLimit);
    } catch (const std::exception& error) {
      return unexpected(error);
    }
  }
}

void ObelonServerInterface::count_backlog_drops_locked(std::uint64_t count, std::string_view reason) {
  for (std::uint64_t n = 0; n < count; ++n) {
    ++backlog_dropped_;
    _logger().log(ERROR, "QueueCue for %s dropped %s, Count(%i) so far.",
                  identification(), std::string(reason), backlog_dropped_);
  }
}

void ObelonServerInterface::take_unstored_front_locked() {
  unstored_bytes_ -= static_cast<double>(unstored_.front().size());
  unstored_bytes_shared_.store(unstored_bytes_);
  unstored_.pop_front();
  ++unstored_taken_;
}

bool ObelonServerInterface::store_unstored_locked() {
  bool changed = false;
  std::size_t stored = 0;
  while (!unstored_.empty()) {
    const BacklogPush push = push_record_locked(unstored_.front());
    changed = changed || push.changed;
    if (push.failed) break;
    // Stored, or refused for good (no room for it: counted).
    if (push.stored) ++stored;
    take_unstored_front_locked();
  }
  if (stored != 0) _logger_debug("QueueCue for %s stored Count(%i) Cue(s) held in memory.", identification(), stored);
  return changed;
}

void ObelonServerInterface::hold_unstored_locked(const std::string& b_cue) {
  unstored_.push_back(b_cue);
  unstored_bytes_ += static_cast<double>(b_cue.size());
  unstored_bytes_shared_.store(unstored_bytes_);
  const Json limit = settings.get("qor.Application.Cues.Queue.MaxCount");
  const std::size_t max_count =
      limit.is_number_integer() && limit.get<std::int64_t>() > 0 ? limit.get<std::size_t>() : 10000;
  while (!unstored_.empty() && (unstored_.size() > max_count || unstored_bytes_ > kUnstoredMaxBytes)) {
    take_unstored_front_locked();
    ++unstored_dropped_;
    _logger().log(ERROR, "QueueCue for %s dropped a Cue held in memory that the Backlog could not store, Count(%i) so far.",
                  identification(), unstored_dropped_);
  }
  _logger_debug("QueueCue for %s is complete with State(Held in Memory) and Count(%i).", identification(),
                unstored_.size());
}

ObelonServerInterface::BacklogPush ObelonServerInterface::queue_record_locked(const std::string& b_cue,
                                                                               bool hold_in_memory) {
  _logger_debug("QueueCue for %s Progressing.", identification());
  // The cues held in memory are older: they go first, and while any is
  // left this record goes behind them.
  BacklogPush outcome;
  outcome.changed = store_unstored_locked();
  if (unstored_.empty()) {
    const BacklogPush push = push_record_locked(b_cue, hold_in_memory);
    outcome.changed = outcome.changed || push.changed;
    outcome.stored = outcome.kept = push.stored;
    outcome.failed = push.failed;
    outcome.refused = push.refused;
    if (!push.failed) return outcome;
  } else {
    outcome.failed = true;
  }
  if (hold_in_memory) {
    hold_unstored_locked(b_cue);
    outcome.kept = true;
  }
  return outcome;
}

void ObelonServerInterface::save_backlog_locked() {
  // A save that fails leaves the backlog unsaved, for the next one to retry.
  backlog_unsaved_ = true;
  _byte_cue_deep_queue->save();
  backlog_unsaved_ = false;
}

void ObelonServerInterface::save_backlog_logged_locked() {
  if (!_byte_cue_deep_queue) return;
  try {
    save_backlog_locked();
  } catch (const std::exception& error) {
    _logger_debug("QueueCue for %s is complete with State(DeepQueueChanged::True) and State(UnexpectedException::%s).",
                  identification(), std::string(error.what()));
  }
}

void ObelonServerInterface::close_backlog_locked() {
  // The close saves first: one that fails leaves the queue open and unsaved.
  // One that fails after its save, while the files go, has closed the
  // queue all the same: it is dropped, so the next push opens the folder
  // again.
  FifoDiskQueue& queue = *_byte_cue_deep_queue;
  backlog_unsaved_ = true;
  try {
    queue.close();
  } catch (...) {
    if (!queue.is_open()) {
      _byte_cue_deep_queue.reset();
      answered_moves_.reset();
      backlog_unsaved_ = false;
    }
    throw;
  }
  _byte_cue_deep_queue.reset();
  answered_moves_.reset();
  backlog_unsaved_ = false;
}

void ObelonServerInterface::take_answered_locked() {
  if (!answered_moves_) return;
  // Gone already (a push into a full backlog dropped it) or no backlog.
  if (!_byte_cue_deep_queue || _byte_cue_deep_queue->tail_moves() != *answered_moves_) {
    answered_moves_.reset();
    return;
  }
  FifoDiskQueue& queue = *_byte_cue_deep_queue;
  const std::int64_t chunk = queue.tail_chunk();
  try {
    queue.pop();
  } catch (const Empty&) {
    // Nothing readable was left to take.
  } catch (...) {
    // Taken all the same when the tail moved on before the failure.
    if (queue.tail_moves() != *answered_moves_) answered_moves_.reset();
    throw;
  }
  answered_moves_.reset();
  backlog_unsaved_ = true;
  // A spent chunk's file goes with the save that stops naming it.
  if (queue.tail_chunk() != chunk) save_backlog_locked();
}

std::chrono::steady_clock::time_point ObelonServerInterface::stop_deadline_locked() {
  const auto now = std::chrono::steady_clock::now();
  // A teardown makes several calls (the sender's queue, a honey-port batch,
  // cues handed over while instruments cease): together they get one budget.
  if (stop_requested()) {
    if (!teardown_deadline_) teardown_deadline_ = now + kStopDeliveryBudget;
    return *teardown_deadline_;
  }
  return now + kStopDeliveryBudget;
}

void ObelonServerInterface::stop_delivery(const std::vector<std::string>& b_cues) {
  // A drain under way posts nothing more from here on.
  delivery_stopped_.store(true);
  const auto batch = std::make_shared<StopBatch>();
  batch->records = b_cues;
  std::unique_lock<std::mutex> lock(stop_mutex_);
  batch->deadline = stop_deadline_locked();
  if (std::chrono::steady_clock::now() >= batch->deadline) {
    settle_at_deadline_locked(*batch);
    return;
  }
  if (stop_work_late_ && stop_worker_running_) {
    // The work is still held by a backlog that did not answer an earlier
    // call by its deadline: this call would wait for the same lock or disk.
    count_stop_losses(batch->records.size(), StopLoss::still_busy);
    count_held_cue_locked();
    return;
  }
  stop_pending_.push_back(batch);
  if (!stop_worker_running_) {
    // The thread of an earlier turn has left its loop (it said so last).
    if (stop_worker_.joinable()) stop_worker_.join();
    stop_worker_running_ = true;
    try {
      stop_worker_ = std::thread([this] { stop_worker_loop(); });
    } catch (const std::exception&) {
      // No thread to be had: the work runs here.
      lock.unlock();
      stop_worker_loop();
      lock.lock();
    }
  }
  if (!stop_changed_.wait_until(lock, batch->deadline, [&] { return batch->settled; })) {
    // The work goes on (a save is whole or not made at all when the process
    // ends meanwhile); the stop does not wait for it.
    settle_at_deadline_locked(*batch);
    return;
  }
  // With nothing left to do the worker leaves its loop at once: a call it
  // served last joins its thread, rather than leave it finished and unjoined
  // for as long as the interface lives (which may be to the process's end).
  stop_changed_.wait_until(lock, batch->deadline, [&] { return !stop_worker_running_ || !stop_pending_.empty(); });
  if (!stop_worker_running_ && stop_worker_.joinable()) stop_worker_.join();
}

void ObelonServerInterface::settle_at_deadline_locked(StopBatch& batch) {
  if (!batch.settled) {
    stop_work_late_ = true;
    if (batch.taken) {
      // In the turn under way: pushed, or about to be, but not yet saved.
      std::size_t count = batch.records.size();
      if (stop_turn_held_) {
        stop_turn_held_ = false;
        ++count;
      }
      batch.counted = true;
      count_stop_losses(count, StopLoss::may_be_stored);
    } else {
      // Never reached by the work.
      std::erase_if(stop_pending_, [&](const std::shared_ptr<StopBatch>& b) { return b.get() == &batch; });
      count_stop_losses(batch.records.size(), StopLoss::not_reached);
    }
    batch.settled = true;
  }
  count_held_cue_locked();
}

void ObelonServerInterface::count_held_cue_locked() {
  std::lock_guard<std::mutex> held(held_mutex_);
  if (!held_cue_ || held_kept_) return;
  held_kept_ = true;
  count_stop_losses(1, StopLoss::not_reached);
}

void ObelonServerInterface::count_stop_losses(std::size_t count, StopLoss loss) {
  if (count == 0) return;
  const std::uint64_t total = stop_lost_.fetch_add(count) + count;
  const char* const line =
      loss == StopLoss::may_be_stored
          ? "StopDelivery for %s reached its deadline with the Backlog still busy: Count(%i) Cue(s) may not be "
            "stored, Count(%i) so far."
      : loss == StopLoss::still_busy
          ? "StopDelivery for %s could not store Count(%i) Cue(s) while the Backlog is still busy, Count(%i) so far."
          : "StopDelivery for %s could not store Count(%i) Cue(s) before its deadline, Count(%i) so far.";
  _logger().log(ERROR, line, identification(), count, total);
}

void ObelonServerInterface::stop_worker_loop() {
  for (;;) {
    std::chrono::steady_clock::time_point until{};
    {
      std::lock_guard<std::mutex> lock(stop_mutex_);
      if (stop_pending_.empty()) {
        stop_worker_running_ = false;
        stop_changed_.notify_all();
        return;
      }
      for (const auto& batch : stop_pending_) until = std::max(until, batch->deadline);
    }
    std::unique_lock<std::timed_mutex> backlog_lock(backlog_mutex_, std::defer_lock);
    if (!lock_backlog_until(backlog_lock, until)) {
      // Every batch that waited has passed its deadline: counted now (its
      // caller may not have woken yet).
      std::lock_guard<std::mutex> lock(stop_mutex_);
      const auto now = std::chrono::steady_clock::now();
      std::vector<std::shared_ptr<StopBatch>> expired;
      for (const auto& batch : stop_pending_) {
        if (now >= batch->deadline) expired.push_back(batch);
      }
      for (const auto& batch : expired) settle_at_deadline_locked(*batch);
      stop_changed_.notify_all();
      continue;
    }
    std::vector<std::shared_ptr<StopBatch>> turn;
    {
      std::lock_guard<std::mutex> lock(stop_mutex_);
      turn.swap(stop_pending_);
      for (const auto& batch : turn) batch->taken = true;
    }
    stop_turn_locked(turn);
    backlog_lock.unlock();
  }
}

void ObelonServerInterface::stop_turn_locked(const std::vector<std::shared_ptr<StopBatch>>& turn) {
  const std::string id = identification();
  // The cues held in memory are the oldest the stop keeps. The process may
  // end after the stop, so every cue after them is tried on its own, also
  // when one before it could not be stored: one failed call costs the
  // backlog only its own cue, which stays in memory. Past its deadline no
  // further cue is pushed.
  bool changed = store_unstored_locked();
  const auto keep = [&](const std::string& b_cue) {
    _logger_debug("QueueCue for %s Progressing.", id);
    const BacklogPush push = push_record_locked(b_cue);
    changed = changed || push.changed;
    if (push.failed) hold_unstored_locked(b_cue);
    _logger_debug("QueueCue for %s is Complete.", id);
  };
  // The cue the sender's tick holds, or a transaction is posting, is older
  // than every cue handed over. It is the stop's from here: its
  // transaction neither posts nor keeps it.
  std::shared_ptr<const CueSchema> held;
  std::chrono::steady_clock::time_point turn_deadline{};
  for (const auto& batch : turn) turn_deadline = std::max(turn_deadline, batch->deadline);
  if (std::chrono::steady_clock::now() < turn_deadline) {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    std::lock_guard<std::mutex> held_lock(held_mutex_);
    if (held_cue_ && !held_kept_) {
      held_kept_ = true;
      held = held_cue_;
      stop_turn_held_ = true;
    }
  }
  if (held) keep(held->as_binary());
  std::vector<std::size_t> late(turn.size(), 0);
  for (std::size_t i = 0; i < turn.size(); ++i) {
    for (const std::string& b_cue : turn[i]->records) {
      if (std::chrono::steady_clock::now() >= turn[i]->deadline) {
        ++late[i];
      } else {
        keep(b_cue);
      }
    }
  }
  // A record the server answered whose taking failed leaves now.
  try {
    take_answered_locked();
  } catch (const std::exception& error) {
    _logger_debug("QueueCue for %s is complete with State(DeepQueueChanged::False) and State(UnexpectedException::%s).",
                  id, std::string(error.what()));
  }
  // One save, which also makes the drain's accepted records durable.
  if (_byte_cue_deep_queue && (changed || backlog_unsaved_)) save_backlog_logged_locked();
  // Stated once per stop, and again only when the count changed.
  if (!unstored_.empty() && unstored_stated_.exchange(unstored_.size()) != unstored_.size()) {
    _logger().log(ERROR, "StopDelivery for %s could not store Count(%i) Cue(s) in the Backlog: they are held in memory only.",
                  id, unstored_.size());
  }
  {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    // The backlog answered again.
    stop_work_late_ = false;
    stop_turn_held_ = false;
    for (std::size_t i = 0; i < turn.size(); ++i) {
      // A batch its caller counted at the deadline is counted once.
      if (!turn[i]->counted) count_stop_losses(late[i], StopLoss::not_reached);
      turn[i]->settled = true;
    }
  }
  stop_changed_.notify_all();
}

void ObelonServerInterface::resume_delivery() {
  unstored_stated_.store(kNoneStated);
  {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    teardown_deadline_.reset();
  }
  delivery_stopped_.store(false);
}

std::vector<std::string> ObelonServerInterface::unstored_records() {
  std::lock_guard<std::timed_mutex> backlog_lock(backlog_mutex_);
  return {unstored_.begin(), unstored_.end()};
}

std::unique_lock<std::timed_mutex> ObelonServerInterface::hold_backlog(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::timed_mutex> lock(backlog_mutex_, std::defer_lock);
  (void)lock_backlog_until(lock, deadline);
  return lock;
}

void ObelonServerInterface::hold_cue(CuePtr cue) {
  std::lock_guard<std::mutex> held(held_mutex_);
  held_cue_ = std::move(cue);
  held_kept_ = false;
}

void ObelonServerInterface::release_cue(const CuePtr& cue) {
  std::lock_guard<std::timed_mutex> backlog_lock(backlog_mutex_);
  release_cue_locked(cue);
}

bool ObelonServerInterface::release_cue_locked(const CuePtr& cue) {
  std::lock_guard<std::mutex> held(held_mutex_);
  if (!cue || held_cue_ != cue) return false;
  held_cue_.reset();
  return std::exchange(held_kept_, false);
}

bool ObelonServerInterface::kept_instead_of_posting(const CuePtr& cue, const std::string& b_cue) {
  std::lock_guard<std::timed_mutex> backlog_lock(backlog_mutex_);
  // A stop request ends every exchange at once, so from the request on a
  // post would only fail: the cue waits in the backlog instead.
  if (!delivery_stopped_.load() && !stop_requested()) {
    // A cue nobody holds (a caller other than the sender's tick) is held
    // from here, so a stop keeps it while it is posted.
    std::lock_guard<std::mutex> held(held_mutex_);
    if (held_cue_ != cue) {
      held_cue_ = cue;
      held_kept_ = false;
    }
    return false;
  }
  // After a stop nothing more is posted: the cue waits in the backlog, where
  // the stop has put it (or counted it) unless it came after the stop.
  if (!release_cue_locked(cue)) queue_cue_locked(b_cue);
  return true;
}

void ObelonServerInterface::keep_unposted_cue(const CuePtr& cue, const std::string& b_cue) {
  // In the same step as the hold ends, so no stop falls between the two.
  std::lock_guard<std::timed_mutex> backlog_lock(backlog_mutex_);
  if (!release_cue_locked(cue)) queue_cue_locked(b_cue);
}

// ---- dismissed-cue spool ---------------------------------------------------------------

void ObelonServerInterface::_dismiss_cue(const CueSchema& cue) { _dismiss_cue_text(cue, cue.as_json()); }

void ObelonServerInterface::_dismiss_cue(const std::string& b_cue, bool /*already_bytes*/) {
  const Json cue_list = json_loads(b_cue);
  if (!cue_list.is_array() || cue_list.empty()) throw IndexError("list index out of range");
  // The spool keeps the record's own text, byte for byte.
  _dismiss_cue_text(*CueSchema::from_dict(cue_list.back()), b_cue);
}

void ObelonServerInterface::_dismiss_cue_text(const CueSchema& cue, const std::string& json_string) {
  const fs::path directory = host_path(qor::py_str(settings.get("qor.Application.Cues.Dismissed.Path")));
  // The spool holds cue payloads: its directory is private (0700).
  if (!fs::exists(directory)) storagefiles::make_directories(directory.string());
  if (!spool_swept_.exchange(true)) remove_spool_leftovers(directory);
  const std::string dismiss_filename = "dmc-" + new_uuid4();
  const fs::path dismiss_fullname = directory / dismiss_filename;
  write_spool_file(dismiss_fullname, json_string);
  _logger_debug("DismissCue for %s Complete with TargetFile(%s) and FileSizeInBytes(%s).", identification(),
                dismiss_fullname.string(), std::to_string(fs::file_size(dismiss_fullname)));

  std::uintmax_t dmc_total_size = 0;
  for (const SpoolFile& file : list_spool(directory)) dmc_total_size += file.size;
  const Json cap = settings.get("qor.Application.Cues.Dismissed.MaxInBytes");
  const double dmc_maximum_size = cap.is_number() ? cap.get<double>() : 200000000.0;
  // The oldest files go first, so the one just written goes last; the loop
  // also ends when no spool file is left (a cap of zero or less).
  while (dmc_maximum_size <= static_cast<double>(dmc_total_size)) {
    const std::vector<SpoolFile> files = list_spool(directory);
    if (files.empty()) break;
    const SpoolFile& target = files.front();
    dmc_total_size -= std::min(dmc_total_size, target.size);
    _logger_debug("DismissedCueCleanup for %s Progressing with RemovalTarget(%s) and TargetSizeInBytes(%s).",
                  identification(), target.path.string(), std::to_string(target.size));
    fs::remove(target.path);
  }

  Json data = Json::object();
  data["id"] = cue.id;
  data["timestamp"] = cue.timestamp;
  data["version"] = cue.version;
  data["facility"] = cue.facility_is_none ? Json(nullptr) : Json(cue.facility);
  data["persisted_at"] = dismiss_filename;
  const CueSchema notification_cue(std::string(kDismissedFacility), 2, std::move(data));
  _queue_cue(notification_cue);
}

// ---- cue posting ----------------------------------------------------------------------

namespace {

// A post's verdict, and the reply body whose hashes the settings query
// compares when the server accepted the cue (none otherwise).
struct CuePost {
  CuePostOutcome outcome;
  std::optional<std::string> settings_hashes;
};

// The part of a post both cue forms share. `record` is the cue record (null
// for a backlog record), `mapping` the backlog record's cue mapping.
// `answered` runs as soon as the reply is read and says the cue is done
// with (accepted, dismissed or forbidden), before anything else: the cue
// leaves its hold or the backlog there, so a stop from then on keeps it no
// more. The settings query an accepted reply calls for is not made here: it
// is an exchange of its own, which the caller makes afterwards.
CuePost post_cue_common(ObelonServerInterface& si, const CueSchema* record, const Json* mapping,
                        const std::string& b_cue, const std::string& current_id, const std::string& content_facility,
                        const std::function<void()>& answered = nullptr) {
  const auto url = url_from_str(si.endpoint("Cues"));
  const bool connection_debug = py_truthy(si.settings.get("qor.Application.Debug.Cues.Enabled"));
  const ObelonServerResponse response_data =
      si.post_cue_request(url->fullhost(), url->fullpath(), url->secure(), connection_debug, b_cue);
  if (si.exporter && response_data.response_status == 500) {
    si.exporter->export_internal_server_error_cues(response_data, b_cue);
  }
  const auto [post_result, post_result_description] = _map_post_response_to_result(response_data);
  bool deactivate = false;
  if (response_data.response_status == 401) {
    if (auto* manager = dynamic_cast<ObelonClientTokenManager*>(si._client_token_manager.get())) manager->nuke();
  } else if (response_data.response_status == 403) {
    deactivate = true;
  }
  if (answered && (deactivate || post_result != ObelonCuePostResult::Rejected)) answered();
  si._logger_debug("Emit with CueId(%s) and Facility(%s) for %s resulted in %s with Status(%s).", current_id,
                   content_facility, si.identification(),
                   std::string(post_result == ObelonCuePostResult::Accepted ? "Success" : "Failure"),
                   post_result_description);
  const bool has_body = response_data.response_body && !response_data.response_body->empty();
  if (has_body && si.exporter) {
    if (record) {
      si.exporter->export_cue_data(record, post_result_description, *response_data.response_body);
    } else {
      si.exporter->export_cue_data(*mapping, post_result_description, *response_data.response_body);
    }
  }
  if (deactivate) return {CuePostOutcome::forbidden(), std::nullopt};
  if (post_result != ObelonCuePostResult::Accepted) return {post_result, std::nullopt};
  const bool settings_change = record && dynamic_cast<const SettingsChangeCueSchema*>(record) != nullptr;
  if (has_body && !settings_change) return {ObelonCuePostResult::Accepted, response_data.response_body};
  return {ObelonCuePostResult::Accepted, std::nullopt};
}

}  // namespace

CuePostOutcome ObelonServerInterface::post_cue_to_server(const CueSchema& cue) {
  const std::string b_cue = cue.as_binary();
  const CuePost post = post_cue_common(*this, &cue, nullptr, b_cue, cue.id, cue.facility_text());
  if (post.settings_hashes) _check_settings(*post.settings_hashes);
  return post.outcome;
}

CuePostOutcome ObelonServerInterface::post_cue_to_server(const std::string& b_cue, bool /*already_bytes*/) {
  const Json parsed = json_loads(b_cue);
  const Json& mapping = record_cue(parsed);
  const CuePost post = post_cue_common(*this, nullptr, &mapping, b_cue, json_field_text(mapping, "id"),
                                       json_field_text(mapping, "facility"));
  if (post.settings_hashes) _check_settings(*post.settings_hashes);
  return post.outcome;
}

// ---- cue transaction --------------------------------------------------------------------

bool ObelonServerInterface::try_transact_with_server(const std::shared_ptr<const CueSchema>& cue) {
  // While the cue is held a stop keeps it in the backlog: the process may
  // end before the server answers. The hold ends however the transaction
  // does; a cue that is not delivered goes to the backlog in the same step,
  // so no stop falls between the two.
  struct Hold {
    ObelonServerInterface& si;
    const CuePtr& cue;
    ~Hold() { si.release_cue(cue); }
  } hold{*this, cue};
  // A stop is looked for now and again just before the post: fetching the
  // token may enrol.
  const std::string b_cue = cue->as_binary();
  if (kept_instead_of_posting(cue, b_cue)) return false;
  // Without a heartbeat or a token nothing can be posted yet: the cue waits
  // in the backlog, as a rejected one does, for the first drain after a post
  // the server accepts.
  const std::shared_ptr<ServerHeartbeatKind> beat = heart.load().lock();
  if (!beat) {
    _logger_debug("Missing Heart. Cue(%s) will be kept.", cue->summary());
    keep_unposted_cue(cue, b_cue);
    return false;
  }
  beat->defib();
  const std::optional<std::string> client_token =
      _client_token_manager ? _client_token_manager->get() : std::optional<std::string>();
  if (!client_token || client_token->empty()) {
    _logger_debug("Authorization Token has not yet been obtained. Cue(%s) will be kept.", cue->summary());
    keep_unposted_cue(cue, b_cue);
    return false;
  }
  if (cue->facility == kSuspiciousExecutableFacility) beat->set_temp_timeout(kTempHeartbeatSeconds);
  if (kept_instead_of_posting(cue, b_cue)) return false;

  // Answered: from the reply on a stop no longer keeps the cue, also while
  // the settings query that the reply calls for is under way (a stop cuts
  // that query, which costs only the query).
  const CuePost post = post_cue_common(*this, cue.get(), nullptr, b_cue, cue->id, cue->facility_text(),
                                       [this, &cue] { release_cue(cue); });
  const CuePostOutcome& post_result = post.outcome;
  if (post_result == ObelonCuePostResult::Rejected) {
    keep_unposted_cue(cue, b_cue);
    return false;
  }
  if (post.settings_hashes) _check_settings(*post.settings_hashes);
  if (post_result == ObelonCuePostResult::Dismissed) {
    _dismiss_cue(*cue);
    return false;
  }
  drain_backlog();
  return true;
}

void ObelonServerInterface::drain_backlog() {
  // The backlog is locked for each of its operations, never for a post: only
  // this thread closes it, a stopping cue sender may push.
  std::unique_lock<std::timed_mutex> backlog_lock(backlog_mutex_);
  // Cues held in memory go to the backlog now if it takes them.
  if (store_unstored_locked()) save_backlog_logged_locked();
  // A backlog an earlier run left on disk is taken up after this run's
  // first delivered post, not only once a cue is rejected again. An
  // opening that fails is tried again by the next drain; the cues held in
  // memory are posted meanwhile.
  if (!_byte_cue_deep_queue && !_earlier_backlog_checked) {
    FifoDiskQueue* earlier = nullptr;
    try {
      earlier = &open_backlog_locked();
    } catch (const std::exception& error) {
      _logger_debug("DrainBacklog for %s could not open the Backlog with UnexpectedException(%s).", identification(),
                    std::string(error.what()));
    }
    if (earlier && earlier->empty()) close_backlog_locked();
  }
  const auto backlog_records = [this]() -> std::int64_t {
    return _byte_cue_deep_queue ? _byte_cue_deep_queue->size() : 0;
  };
  if (backlog_records() == 0 && unstored_.empty()) return;

  // A record leaves the backlog only once the server has answered its post
  // (or the prefilter has claimed it): it is read in place, posted, and
  // taken out afterwards, so a stop or a crash meanwhile keeps it (at least
  // once, never lost). `moves` tells whether it is still the oldest then: a
  // push into a full backlog may have dropped it. The cues held in memory
  // come after the backlog's records and are taken the same way (a stop
  // may have stored the one in flight). A drain posts at most the records
  // held when it began (notification cues queued meanwhile wait for the
  // next one) and none after a stop.
  const auto take_oldest = [&](bool from_memory, std::uint64_t moves) {
    if (from_memory) {
      if (unstored_taken_ == moves && !unstored_.empty()) take_unstored_front_locked();
      return;
    }
    answered_moves_ = moves;
    take_answered_locked();
  };
  // Records are routed as queued cues are: one the prefilter claims goes to
  // its destinations instead of the server. Among them are the claimed cues
  // a stop kept without asking the prefilter, and those whose destination
  // exchange a stop cut (the prefilter does not claim them then).
  const std::shared_ptr<ServerCueSenderKind> sender = _cue_sender.load().lock();
  for (std::int64_t left = backlog_records() + static_cast<std::int64_t>(unstored_.size());
       left > 0 && !delivery_stopped_.load() && !stop_requested(); --left) {
    const bool from_memory = backlog_records() == 0;
    if (from_memory && unstored_.empty()) break;
    std::string b_cue;
    std::uint64_t moves = unstored_taken_;
    if (from_memory) {
      b_cue = unstored_.front();
    } else {
      // An answered record whose taking failed goes first: it is never
      // posted again.
      take_answered_locked();
      if (backlog_records() == 0) continue;
      FifoDiskQueue& queue = *_byte_cue_deep_queue;
      const std::uint64_t moves_before = queue.tail_moves();
      try {
        b_cue = queue.peek();
      } catch (const Empty&) {
        // Nothing readable is left in the backlog (a damaged chunk may have
        // gone): the cues held in memory are next.
        if (queue.tail_moves() != moves_before) backlog_unsaved_ = true;
        if (backlog_records() != 0) break;
        continue;
      }
      moves = queue.tail_moves();
      // A damaged chunk that the read dropped is a change to save.
      if (moves != moves_before) backlog_unsaved_ = true;
    }
    backlog_lock.unlock();
    Json parsed;
    const Json* mapping = nullptr;
    bool claimed = false;
    try {
      parsed = json_loads(b_cue);
      mapping = &record_cue(parsed);
      claimed = sender && claimed_by_prefilter(*sender, *mapping);
    } catch (...) {
      // A record that is no cue never becomes one, and one whose destination
      // failed was handed over (as a cue of the queue is): either way it
      // leaves the backlog, and the error ends the drain.
      backlog_lock.lock();
      take_oldest(from_memory, moves);
      throw;
    }
    if (claimed) {
      backlog_lock.lock();
      take_oldest(from_memory, moves);
      continue;
    }
    // A stop requested meanwhile (a destination's exchange it cut leaves the
    // record unclaimed): the record stays the oldest, and the drain ends.
    if (stop_requested()) return;
    // An answered record leaves the backlog as soon as its reply is read; a
    // take that fails there is tried again below.
    const auto answered = [&] {
      backlog_lock.lock();
      try {
        take_oldest(from_memory, moves);
      } catch (const std::exception&) {
      }
      backlog_lock.unlock();
    };
    const CuePost record_post = post_cue_common(*this, nullptr, mapping, b_cue, json_field_text(*mapping, "id"),
                                                json_field_text(*mapping, "facility"), answered);
    const CuePostOutcome& record_result = record_post.outcome;
    backlog_lock.lock();
    // A post that a stop request cut short had no answer: the record stays
    // the oldest, and the drain ends.
    if (record_result == ObelonCuePostResult::Rejected && stop_requested()) return;
    if (record_result == ObelonCuePostResult::Rejected) {
      // Rejected again: the drain ends. A backlog record goes last, behind
      // the cues held in memory: it is pushed before it is taken (a push
      // into a full backlog drops the oldest itself), and taken only once
      // it is stored again. One held in memory stays where it is.
      if (!from_memory && queue_record_locked(b_cue, false).stored) take_oldest(false, moves);
      if (_byte_cue_deep_queue) save_backlog_locked();
      _logger_debug("QueueCue for %s is Complete.", identification());
      return;
    }
    // Accepted or dismissed: taken when the reply was read (again here,
    // should that take have failed). A dismissed record leaves the backlog
    // before the spool is written, so a spool that cannot be written costs
    // only the spool's copy; an accepted one before the settings query its
    // reply calls for, so a stop during that query keeps it no longer.
    take_oldest(from_memory, moves);
    if (record_post.settings_hashes) {
      backlog_lock.unlock();
      _check_settings(*record_post.settings_hashes);
      backlog_lock.lock();
    }
    if (record_result == ObelonCuePostResult::Dismissed) {
      backlog_lock.unlock();
      try {
        _dismiss_cue(b_cue, true);
      } catch (const std::exception& error) {
        _logger_debug("DismissCue for %s is Complete with UnexpectedException(%s).", identification(),
                      std::string(error.what()));
      }
      backlog_lock.lock();
    }
  }
  if (!_byte_cue_deep_queue) return;
  if (_byte_cue_deep_queue->empty()) {
    close_backlog_locked();
  } else if (backlog_unsaved_) {
    save_backlog_locked();
  }
}

// ---- containment check-in ----------------------------------------------------------------

bool ObelonServerInterface::post_containment_status_to_server(bool contained) {
  const auto url = url_from_str(endpoint("Containment"));
  const std::string body = contained ? R"({"OWKContained": true})" : R"({"OWKContained": false})";
  const ObelonServerResponse response =
      post_request_with_client_token(url->fullhost(), url->fullpath(), url->secure(), false, body);
  if (response.response_status != 200) {
    _logger_debug("Request for containment status failed with response %s", std::to_string(response.response_status));
    return false;
  }
  if (!response.response_body || response.response_body->empty()) {
    _logger_debug("Call to CheckSettings for %s skipped due to empty response.", identification());
    return false;
  }
  Json reply;
  try {
    reply = json_loads(*response.response_body);
  } catch (const std::exception& error) {
    _logger_debug("Error decoding containment response: %s", std::string(error.what()));
    return false;
  }
  if (!reply.is_object()) {
    _logger_debug("Error decoding containment response: %s", std::string("the reply is not a JSON object"));
    return false;
  }
  for (const std::string_view key : containment_keys) {
    const auto it = reply.find(std::string(key));
    if (it == reply.end()) continue;
    _logger_debug("%s: %s", std::string(key), qor::py_str(*it));
    if (_update_settings_value(std::string(key), *it)) _report_settings_change(std::string(key));
  }
  return true;
}
}  // namespace qor

// Tip sets: named sets of threat indicators (remote addresses of reputation
// lists) that the management server publishes, kept fresh by one provider
// instrument and asked which of them hold a given address.
//
// TipSetBody: the entries of one download, an immutable open-addressing hash
// set of texts (one probe sequence per lookup) plus the JSON entries of other
// kinds (numbers, booleans, null), which count as entries but never equal a
// text. Entries keep the order of their first appearance.
//
// TipSet: one tip set, immutable once built and shared as
// `std::shared_ptr<const TipSet>` (TipSetPtr): a reader may keep walking a
// list that a refresh has already replaced.
//
// WantsTipSets: the marker through which an instrument receives the provider
// (its hook fills `tipper_instrument` for instruments registered after it).
//
// TipSetProviderInstrument: owns the installed list, an immutable
// `TipSetList` replaced as a whole through an atomic shared pointer, so
// `query_all` takes no lock and never waits for a refresh; `_tipset_lock`
// guards only the replacement. The refresh chain (one-shot timers) is
// guarded by `_timer_lock` and an epoch that every `begin` starts and every
// `cease` marks ceased.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/qor_logtools.hpp"
#include "common/qor_pytext.hpp"
#include "core/qor_InstrumentAbstract.hpp"
#include "core/qor_InstrumentMixin.hpp"
#include "core/qor_PostRegisterHookProvider.hpp"
#include "core/qor_threadingtools.hpp"
#include "server/qor_ObelonServerInterface.hpp"
#include "server/qor_httptools.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"
#include "storage/qor_Exporter.hpp"

namespace qor {

class TipSetProviderInstrument;

// Twelve hours in seconds, a floating-point number.
inline constexpr double TWELVE_HOURS_IN_SECONDS = 43200.0;

// ---------------------------------------------------------------------------
// The marker of instruments that want the tip sets. None until the
// provider's hook sets it; a user treats none as "no tip sets available".
class WantsTipSets {
 public:
  virtual ~WantsTipSets() = default;
  std::shared_ptr<TipSetProviderInstrument> tipper_instrument;
};

// ---------------------------------------------------------------------------
// The entries of one tip set. Immutable after construction; any thread may
// read it.
class TipSetBody {
 public:
  TipSetBody() = default;
  // Equal texts collapse into their first appearance; non-text entries
  // collapse as a Python set collapses them (1, 1.0 and true are one entry,
  // 0, 0.0 and false another). `others` must hold no text, array or object.
  explicit TipSetBody(std::vector<std::string> texts, std::vector<Json> others = {});

  // The hash a lookup uses; compute it once and probe several bodies.
  static std::size_t hash_of(std::string_view text) { return std::hash<std::string_view>{}(text); }

  bool contains(std::string_view text) const { return contains(text, hash_of(text)); }
  // `hash` must be hash_of(text). Inline: the query runs it once per tip set.
  bool contains(std::string_view text, std::size_t hash) const {
    if (texts_.empty()) return false;
    const std::uint64_t tag = static_cast<std::uint64_t>(hash) >> 32;
    std::size_t at = hash & mask_;
    while (const std::uint64_t slot = slots_[at]) {
      if ((slot >> 32) == tag && texts_[(slot & 0xffffffffu) - 1] == text) return true;
      at = (at + 1) & mask_;
    }
    return false;
  }

  // Texts and other entries together.
  std::size_t size() const { return texts_.size() + others_.size(); }
  bool empty() const { return size() == 0; }
  // The distinct texts, in order of first appearance.
  const std::vector<std::string>& texts() const { return texts_; }
  // The distinct entries of other kinds, in order of first appearance.
  const std::vector<Json>& others() const { return others_; }
  // Every entry as JSON: the texts, then the other entries.
  Json to_json() const;

 private:
  std::vector<std::string> texts_;
  std::vector<Json> others_;
  // Open addressing, linear probing: each slot holds the upper 32 bits of
  // the text's hash and its index + 1 (0 marks an empty slot).
  std::vector<std::uint64_t> slots_;
  std::size_t mask_ = 0;
};

// ---------------------------------------------------------------------------
// One tip set. Never changed once built: build a new record instead.
class TipSet final : public PyObject {
 public:
  TipSet(std::string ident, std::string name, std::optional<std::string> source,
         std::optional<TipSetBody> body = std::nullopt, std::optional<std::string> etag = std::nullopt,
         std::optional<UtcTime> term = std::nullopt);

  const std::string ident;                  // such as "alienvault_ip_rep"; names the export file
  const std::string name;                   // display name, what query_all answers
  const std::optional<std::string> source;  // server path; none or empty: nothing to download
  const std::optional<TipSetBody> body;     // none until the first download
  const std::optional<std::string> etag;    // the reply's ETag, none when it had none
  const std::optional<UtcTime> term;        // UTC, no zone; expired from then on

  // The membership test: whether the body holds exactly this text. False
  // without a body; never fails.
  bool contains(std::string_view item) const noexcept { return contains(item, TipSetBody::hash_of(item)); }
  bool contains(std::string_view item, std::size_t hash) const noexcept {
    return body && body->contains(item, hash);
  }

  // "<TipSet with Ident(..) and Name(..) and Source('..') and ETag(..) and Expiration(..)>"
  std::string text_form() const;
  std::string py_repr() const override { return text_form(); }
  std::string py_type_name() const override { return "TipSet"; }
};

using TipSetPtr = std::shared_ptr<const TipSet>;
using TipSetList = std::vector<TipSetPtr>;

// ---------------------------------------------------------------------------
// Module functions.

// The module logger "qor_TipSetProviderInstrument".
const LoggingModule& tipset_module_logger();

// A record from one element of "qor.TipSets.Sources" (a mapping whose
// `ident` and `name` are texts and whose `source` is a text or null; other
// keys are ignored), or null after the failure line (written through
// `logger`, the module logger when none is given, with the failure attached).
TipSetPtr tipset_from_setting_list_item(const Json& item, const LoggingModule* logger = nullptr);

// A body parser: reply bytes in, entries out; raises ValueError for bytes
// that are not strict UTF-8 or not JSON, TypeError for a JSON value that
// gives no entries.
using TipSetParser = TipSetBody (*)(std::string_view response_body);

// `_json_parser` when the content type contains "application/json", else
// `_text_parser` when it contains "text/plain", else null (exact case).
TipSetParser get_tipset_parser(std::string_view content_type);
// A JSON array's elements (texts, numbers, booleans, null), an object's
// member names or a text's characters. A byte-order mark is refused.
TipSetBody _json_parser(std::string_view response_body);
// The parts between line feeds, nothing trimmed.
TipSetBody _text_parser(std::string_view response_body);

// The delay before the next refresh: the soonest remaining term (term minus
// `now`; a passed term counts, giving zero or less), `max_interval_seconds`
// when no tip set has a term, and never less than `min_interval`.
TimeSpan tipset_refresh_interval(const TipSetList& tipsets, UtcTime now, TimeSpan min_interval,
                                 double max_interval_seconds);

// The largest "qor.TipSets.Update.MaxIntervalSeconds" taken (either sign):
// beyond it a term or a delay would leave the range of the clocks.
inline constexpr double kTipSetMaxIntervalSecondsLimit = 1e11;

// ---------------------------------------------------------------------------
// The tip-set provider.
class TipSetProviderInstrument : public WantsSettings,
                                 public WantsServerInterface,
                                 public WantsExporter,
                                 public PostRegisterHookProvider,
                                 public Instrument<TipSetProviderInstrument, InstrumentAbstract> {
 public:
  static constexpr std::string_view kClassName = "TipSetProviderInstrument";
  static constexpr std::string_view kFacility = "qor.TipSets";
  static std::vector<std::string> DependencyList() {
    return {"qor.TipSets.Sources", "qor.TipSets.Update.MaxIntervalSeconds"};
  }

  TipSetProviderInstrument();
  ~TipSetProviderInstrument() override;

  // Gives this provider to every WantsTipSets instrument (only while the
  // provider is held by a shared_ptr).
  void post_register_hook(InstrumentAbstract& instrument) override;

  // The names of the installed tip sets that hold `address` (exact text),
  // in list order, once per tip set; empty when none does. No lock, one
  // hash lookup per tip set; any thread. The debug line is written only
  // when the result is not empty.
  virtual std::vector<std::string> query_all(std::string_view address) const;

  using UtcClock = std::function<std::chrono::system_clock::time_point()>;
  using JitterSource = std::function<int()>;

  // Builds the records of "qor.TipSets.Sources", installs them and runs the
  // first refresh on the calling thread. Raises (before the swap) for a
  // max interval that is not a finite number of seconds and for Sources
  // that cannot be walked; a failing refresh does not reach the caller.
  void begin() override;
  // One refresh: downloads what is no longer fresh, installs the result
  // (unless a begin replaced the list meanwhile) and arms the next timer
  // (only in the current, unceased epoch). A failing download logs, installs
  // nothing and re-arms at the minimum interval.
  void operator()() override;
  // Cancels the armed timer; queries go on answering from the list.
  void cease(double timeout_s) override;

  // Brings one tip set up to date: the given record, or a new one after a
  // successful download, or after a 304 (the same body and entity tag with
  // the term the 304's cache headers give).
  virtual TipSetPtr _update_tipset(const TipSetPtr& tipset, UtcTime datetime_now);
  // Downloads what needs it and installs the result when `_tipset_list` is
  // still `start_list` (under `_tipset_lock`); true when installed. A failure
  // of `_update_tipset` installs nothing and reaches the caller.
  bool _update_all(UtcTime datetime_now, const std::shared_ptr<const TipSetList>& start_list);

  // Seams for tests: the UTC clock (also the expiry's "now"), the timer
  // factory and the jitter (seconds, 1 to 1800).
  void set_utc_clock(UtcClock clock);
  void set_timer_factory(std::shared_ptr<TimerFactory> factory);
  void set_jitter_source(JitterSource jitter);

  // The current refresh settings and state.
  TimeSpan interval() const { return TimeSpan(_interval.load()); }
  TimeSpan min_interval() const { return TimeSpan(_min_interval.load()); }
  double max_interval_seconds() const { return _max_interval_seconds.load(); }
  TimerPtr timer() const;

  // The installed list (never null), shared and never changed.
  std::shared_ptr<const TipSetList> tipset_list() const { return _tipset_list.load(); }
  // Installs a list under `_tipset_lock` (begin, refreshes, tests and
  // benchmarks).
  void _install_tipset_list(TipSetList tipsets);

 protected:
  UtcTime utc_now_() const;
  // Cancels the recorded timer and arms the next one after `interval` plus
  // jitter, only while `epoch` is current and not ceased.
  void arm_next_(std::uint64_t epoch, TimeSpan interval);

  // Held only while `_tipset_list` is replaced.
  std::mutex _tipset_lock;
  std::atomic<std::shared_ptr<const TipSetList>> _tipset_list;
  // The number of the installed list, unique in the process; raised after
  // every replacement (queries keep a per-thread copy while it holds).
  std::atomic<std::uint64_t> _tipset_list_version{0};

  // The refresh chain: `_timer`, the epoch and its ceased mark.
  mutable std::mutex _timer_lock;
  TimerPtr _timer;
  std::uint64_t epoch_ = 0;
  bool ceased_ = true;
  std::shared_ptr<TimerFactory> timer_factory_;

  // Written by begin and refreshes, read on the refresh threads.
  std::atomic<std::int64_t> _interval;      // microseconds
  std::atomic<std::int64_t> _min_interval;  // microseconds
  std::atomic<double> _max_interval_seconds{TWELVE_HOURS_IN_SECONDS};

  // Seams, set before begin.
  UtcClock utc_clock_;
  JitterSource jitter_;
};

}  // namespace qor

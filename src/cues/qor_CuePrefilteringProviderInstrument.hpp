// The cue prefilter: the server's prefilter definitions, the query that
// decides whether an enabled definition claims a cue, and the destination
// writers a claimed cue goes to instead of the management server.
//
// Matching (module functions and `_query_all`): a definition claims a cue
// when its "EventType" equals the cue's facility (letter case ignored) and
// every JsonPath of its groups finds at least one value in the pseudo-event
// {"Hostname", "Data"} that one of the path's patterns matches (an
// unanchored, case-insensitive PCRE2 search run with match and depth
// limits). Each failure is confined to its definition.
//
// Writers: PrefilteredCueFileWriter (one sorted, compact, ASCII JSON line
// per cue in a size-rotated file), PrefilteredCueHttpWriter (a POST through
// the server interface) and PrefilteredCueStandardOutWriter. They keep no
// state between cues and run on the caller's thread (the cue sender's).
// A claimed cue goes to its destinations instead of the server, and a
// destination that does not take it gets no second try: the file and HTTPS
// writers raise CueDestinationRefused, and `find_match` drops the cue for
// that destination with an ERROR line that counts it. Keeping it for later
// instead would let a destination that keeps refusing fill the server's
// backlog with cues it cannot take, and would write a cue twice to the
// destinations that took it.
//
// CuePrefilteringProviderInstrument: keeps the definition list fresh on a
// chain of one-shot timers (conditional downloads), publishes each new list
// whole before it raises `definition_version`, and answers `find_match` on
// the cue sender's thread. Cancelling and re-arming the chain are exclusive
// (one lock and a chain generation), so no refresh arms a successor after
// `cease` and two chains never run; refreshes themselves never overlap.
// The definition list, the writer list and the matching switch are read as
// snapshots taken under a short lock, so `find_match` never sees a torn
// value and never waits for a refresh.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/qor_logtools.hpp"
#include "common/qor_pytext.hpp"
#include "core/qor_IdentifyingClass.hpp"
#include "core/qor_InstrumentAbstract.hpp"
#include "core/qor_InstrumentMixin.hpp"
#include "core/qor_IntervalFloor.hpp"
#include "core/qor_PostRegisterHookProvider.hpp"
#include "core/qor_threadingtools.hpp"
#include "cues/qor_CueSchema.hpp"
#include "server/qor_ObelonServerInterface.hpp"
#include "server/qor_httptools.hpp"
#include "server/qor_urltools.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"

namespace qor {

// ---------------------------------------------------------------------------
// What the cue sender needs of a prefilter (the instrument, or a test fake).
class CuePrefilterKind {
 public:
  virtual ~CuePrefilterKind() = default;
  // The number of definition lists loaded so far; 0 until the first.
  virtual long long definition_version() const = 0;
  // The definition that claims the cue (the cue then went to every
  // destination that took it; each that did not is counted on an ERROR
  // line), or none. A failing standard-output writer raises; none when the
  // stop cut a destination's exchange (the cue is not delivered).
  virtual std::optional<Json> find_match(const CuePtr& cue) = 0;
};

// The marker of instruments that want the prefilter; the prefilter's hook
// fills it for every such instrument registered after it.
class WantsCuePrefilter {
 public:
  virtual ~WantsCuePrefilter() = default;
  std::shared_ptr<CuePrefilterKind> cue_prefilter;
};

// ---------------------------------------------------------------------------
// Matching helpers.

// JsonPath text -> the text of every value it found in one query.
using JsonPathLookupCache = std::unordered_map<std::string, std::vector<std::string>>;

// The module logger "qor_CuePrefilteringProviderInstrument".
const LoggingModule& prefilter_module_logger();

// The text a found value is tested as: null, texts, Python float repr,
// integers, True/False, arrays joined by " ". A mapping raises TypeError
// "Cannot convert Type(dict)".
std::string jsonpath_find_valu_to_string(const Json& jsonpath_find_valu);

// Whether `groupitem_jsonpath` (a text; null or anything else fails) finds
// at least one value in the pseudo-event and every value is matched by one
// of the patterns. Parses and evaluates a path once per cache; raises for
// a bad path, an unconvertible value and a bad or over-limit pattern.
bool all_jsonpaths_are_matched(const IdentifyingClass& caller, const Json& pseudo_event,
                               const Json& groupitem_jsonpath, const std::vector<Json>& groupitem_regexes,
                               JsonPathLookupCache& jsonpath_lookup_cache);

// The definitions (mappings) whose "EventType" ("Undefined" when missing)
// equals `event_type` under full Unicode lower-casing, in order. A
// definition that is no mapping, or a non-text EventType, raises TypeError.
std::vector<const Json*> filter_definitions_by_event_type(const std::string& event_type,
                                                          const std::vector<const Json*>& definitions);

// An unanchored, case-insensitive (Unicode) search with PCRE2 limits.
// Raises ValueError for a pattern the engine rejects or a reached limit.
bool prefilter_pattern_search(const std::string& pattern, const std::string& text);

// ---------------------------------------------------------------------------
// Destination writers.
class PrefilteredCueWriter : public IdentifyingClass, public LoggingClass {
 public:
  // Writes one claimed cue.
  virtual void operator()(const CueSchema& cue) = 0;
  virtual std::string repr() const { return identification(); }
};

class PrefilteredCueFileWriter final : public PrefilteredCueWriter {
 public:
  QOR_CLASS_NAME(PrefilteredCueFileWriter)

  static constexpr long long kMaxBytes = 200000000;
  static constexpr long long kMaxCount = 4;

  // `fullname`: the path after "file://"; a leading "~" or "~user" is
  // expanded. Touches no file.
  explicit PrefilteredCueFileWriter(std::string fullname);

  std::string identification() const override;
  std::string repr() const override;  // "PrefilteredCueFileWriter(<fullname>)"
  // Creates the directory (0700) when nothing is there, rotates, appends.
  // Every failure is logged; a cue that did not reach the file raises
  // CueDestinationRefused.
  void operator()(const CueSchema& cue) override;

  const std::string& fullname() const { return _fullname; }
  const std::string& directory() const { return _directory; }
  const std::string& filename() const { return _filename; }

 private:
  void _write_cue(const CueSchema& cue);

  std::string _fullname;
  std::string _directory;
  std::string _filename;
  // The same two as the file system sees them (see host_path()).
  std::string host_fullname_;
  std::string host_directory_;
  long long _max_bytes = kMaxBytes;
  long long _max_count = kMaxCount;
};

// `os.path.expanduser`: "~" / "~/x" -> $HOME (or the passwd entry), "~user/x"
// -> that user's home; anything else unchanged.
std::string prefilter_expand_user(const std::string& path);

class PrefilteredCueStandardOutWriter final : public PrefilteredCueWriter {
 public:
  QOR_CLASS_NAME(PrefilteredCueStandardOutWriter)
  // `out`: the stream written to (tests); standard output by default.
  explicit PrefilteredCueStandardOutWriter(std::ostream* out = nullptr);
  // "Prefiltered Cue: " and the pretty JSON; failures reach the caller.
  void operator()(const CueSchema& cue) override;

 private:
  std::ostream* out_;
};

// A destination's exchange that the process's stop cut: the cue did not
// reach it. `find_match` then answers that nothing claims the cue, so its
// caller keeps it as it keeps any cue a stop finds undelivered.
class CueDestinationStopped : public OSError {
 public:
  using OSError::OSError;
};

// A destination that did not take a cue: a write that failed, a reply other
// than a success, an exchange that failed. The text names the outcome.
class CueDestinationRefused : public OSError {
 public:
  using OSError::OSError;
};

class PrefilteredCueHttpWriter final : public PrefilteredCueWriter {
 public:
  QOR_CLASS_NAME(PrefilteredCueHttpWriter)
  // Parses `http_endpoint` (UrlParseError on a bad one). The client token
  // goes along only when the endpoint's host (with port) is
  // `enrolment_host`; any other host gets a token-less POST.
  PrefilteredCueHttpWriter(std::shared_ptr<ObelonServerInterface> server_interface, const std::string& http_endpoint,
                           std::string enrolment_host);

  std::string identification() const override;
  std::string repr() const override;
  // Posts the cue's bytes; every outcome is logged. Any reply but a 2xx
  // and every failure raise CueDestinationRefused, except an exchange that
  // the process's stop cut, which raises CueDestinationStopped.
  void operator()(const CueSchema& cue) override;

  const Url& endpoint() const { return *_http_endpoint; }
  bool sends_client_token() const { return sends_token_; }

 private:
  std::shared_ptr<ObelonServerInterface> _server_interface;
  std::shared_ptr<const Url> _http_endpoint;
  std::string enrolment_host_;
  bool sends_token_ = false;
};

// ---------------------------------------------------------------------------
class CuePrefilteringProviderInstrument final
    : public WantsSettings,
      public WantsServerInterface,
      public PostRegisterHookProvider,
      public CuePrefilterKind,
      public Instrument<CuePrefilteringProviderInstrument, InstrumentAbstract> {
 public:
  static constexpr std::string_view kClassName = "CuePrefilteringProviderInstrument";
  static constexpr std::string_view kFacility = "qor.Application.CuePrefiltering.Definitions";
  static std::vector<std::string> DependencyList() {
    return {"qor.Application.Debug.CuePrefilteringDefinitions.Enabled",
            "qor.Application.CuePrefiltering.Definitions.MaxIntervalSeconds",
            "qor.Application.CuePrefiltering.Definitions.Path", "qor.Application.CuePrefiltering.Destinations",
            "qor.Application.CuePrefiltering.DisableMatching"};
  }

  using UtcClock = std::function<std::chrono::system_clock::time_point()>;

  CuePrefilteringProviderInstrument();
  ~CuePrefilteringProviderInstrument() override;

  // "CuePrefilteringProviderInstrument[DefinitionCount:N]".
  std::string identification() const override;

  // The list last loaded (none before the first), shared, never changed.
  std::shared_ptr<const Json> definitions() const;
  long long definition_version() const override { return _definition_version.load(); }

  void post_register_hook(InstrumentAbstract& instrument) override;
  void begin() override;
  // The refresh timer's call: one refresh, then the next timer.
  void operator()() override;
  std::optional<Json> find_match(const CuePtr& cue) override;
  void cease(double timeout_s) override;

  // The query: the first enabled definition that claims the cue, or none.
  // May raise (find_match logs it).
  std::optional<Json> _query_all(const CueSchema& cue);
  // One refresh; returns the next interval in seconds, never under
  // kMinRefreshIntervalSeconds. Logs and swallows every failure (the maximum
  // follows then).
  double _update();

  // Seams for tests: timers, the host name and the clock of the expiry and
  // of the floor after a restart.
  void set_timer_factory(std::shared_ptr<TimerFactory> factory);
  void set_hostname_source(std::function<std::string()> source) { hostname_source_.set(std::move(source)); }
  void set_utc_clock(UtcClock clock) { utc_clock_.set(std::move(clock)); }
  // Installs a list as if downloaded (tests, benchmarks).
  void _publish_definitions(Json definitions);
  // The writers of the last begin, in order.
  std::vector<std::shared_ptr<PrefilteredCueWriter>> destination_handlers() const;
  TimerPtr update_timer() const;

 private:
  std::optional<ObelonServerResponse> _get_definitions();
  void _detect_malformed_jsonpath(const Json& definitions);
  // One refresh and the next timer, for the chain of `generation` only.
  void refresh_chain(std::uint64_t generation);
  void _launch_locked(double interval_seconds);
  void _cancel_locked();
  double max_interval() const;
  // Seconds from a begin to the first refresh of its chain.
  double first_refresh_delay() const;
  static constexpr double kFirstRefreshDelaySeconds = 1.0;

  // Refresh chain: timer and generation under chain_mutex_; one refresh at
  // a time under update_mutex_.
  mutable std::mutex chain_mutex_;
  TimerPtr _update_timer;
  std::uint64_t chain_generation_ = 0;
  std::shared_ptr<TimerFactory> timer_factory_;
  std::mutex update_mutex_;

  // Written by begin, read by the refresh and find_match: under state_mutex_.
  mutable std::mutex state_mutex_;
  Json _max_interval_seconds;  // as the setting returned it
  std::vector<std::shared_ptr<PrefilteredCueWriter>> _destination_handlers;
  // The files of the file writers, held in the settings' path register
  // until the next begin builds new writers.
  std::vector<PathRegister::Hold> destination_path_holds_;
  std::optional<std::string> _update_host;
  std::optional<std::string> _update_url;
  std::optional<bool> _update_secure;
  std::shared_ptr<const Json> _definitions;
  Json _disable_matching = false;
  const bool _periodic_update = true;
  Guarded<std::function<std::string()>> hostname_source_;
  Guarded<UtcClock> utc_clock_;
  // When the last download was asked for, on utc_clock_; kept across
  // cease and begin.
  std::optional<std::chrono::system_clock::time_point> last_download_;
  IntervalFloor max_interval_floor_{"qor.Application.CuePrefiltering.Definitions.MaxIntervalSeconds",
                                    kMinRefreshIntervalSeconds};

  std::atomic<long long> _definition_version{0};
  // Claimed cues a destination did not take, over the instrument's life.
  std::atomic<std::uint64_t> destination_refusals_{0};
};

}  // namespace qor

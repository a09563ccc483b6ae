#include "cues/qor_TipSetProviderInstrument.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <unordered_set>
#include <utility>

#include "common/qor_StopRequest.hpp"
#include "common/qor_json.hpp"
#include "common/qor_timetools.hpp"

namespace qor {

namespace {

// The key under which a non-text entry collapses with its equals: Python's
// set treats true, 1 and 1.0 as one entry, false, 0 and 0.0 as another.
std::string tipset_other_entry_key(const Json& entry) {
  switch (entry.type()) {
    case Json::value_t::null: return "z";
    case Json::value_t::boolean: return entry.get<bool>() ? "n:1" : "n:0";
    case Json::value_t::number_integer: return "n:" + std::to_string(entry.get<std::int64_t>());
    case Json::value_t::number_unsigned: return "n:" + std::to_string(entry.get<std::uint64_t>());
    case Json::value_t::number_float: {
      const double value = entry.get<double>();
      if (std::isfinite(value) && std::trunc(value) == value && value >= -9.2e18 && value <= 9.2e18) {
        return "n:" + std::to_string(static_cast<std::int64_t>(value));
      }
      return "f:" + py_float_repr(value);
    }
    default: return "j:" + entry.dump();
  }
}

}  // namespace

// ---- TipSetBody ---------------------------------------------------------------


TipSetBody::TipSetBody(std::vector<std::string> texts, std::vector<Json> others) {
  // The table holds at most half its slots, so probe sequences stay short.
  std::size_t capacity = 8;
  while (capacity < texts.size() * 2) capacity <<= 1;
  if (texts.size() >= std::numeric_limits<std::uint32_t>::max()) throw OverflowError("tip set body too large");
  slots_.assign(capacity, 0);
  mask_ = capacity - 1;
  texts_.reserve(texts.size());
  for (std::string& text : texts) {
    const std::size_t hash = hash_of(text);
    const std::uint64_t tag = static_cast<std::uint64_t>(hash) >> 32;
    std::size_t at = hash & mask_;
    bool seen = false;
    while (slots_[at] != 0) {
      if ((slots_[at] >> 32) == tag && texts_[(slots_[at] & 0xffffffffu) - 1] == text) {
        seen = true;
        break;
      }
      at = (at + 1) & mask_;
    }
    if (seen) continue;
    texts_.push_back(std::move(text));
    slots_[at] = (tag << 32) | static_cast<std::uint64_t>(texts_.size());
  }
  std::unordered_set<std::string> other_keys;
  for (Json& entry : others) {
    if (entry.is_string() || entry.is_array() || entry.is_object()) {
      throw TypeError("a non-text tip set entry must be a number, a boolean or null");
    }
    if (other_keys.insert(tipset_other_entry_key(entry)).second) others_.push_back(std::move(entry));
  }
}

Json TipSetBody::to_json() const {
  Json out = Json::array();
  for (const std::string& text : texts_) out.push_back(text);
  for (const Json& entry : others_) out.push_back(entry);
  return out;
}

// ---- TipSet -------------------------------------------------------------------

TipSet::TipSet(std::string ident, std::string name, std::optional<std::string> source, std::optional<TipSetBody> body,
               std::optional<std::string> etag, std::optional<UtcTime> term)
    : ident(std::move(ident)),
      name(std::move(name)),
      source(std::move(source)),
      body(std::move(body)),
      etag(std::move(etag)),
      term(term) {}

std::string TipSet::text_form() const {
  std::string out = "<TipSet with Ident(";
  out += ident;
  out += ") and Name(";
  out += name;
  out += ") and Source(";
  out += source ? py_str_repr(*source) : std::string("None");
  out += ") and ETag(";
  out += etag ? *etag : std::string("None");
  out += ") and Expiration(";
  out += term ? utc_time_text(*term) : std::string("None");
  out += ")>";
  return out;
}

// ---- module functions ----------------------------------------------------------

namespace {

const Json& tipset_item_member(const Json& item, const char* key) {
  if (!item.is_object()) {
    throw TypeError("a tip set source must be a mapping, not '" + json_type_name(item) + "'");
  }
  const auto it = item.find(key);
  if (it == item.end()) throw KeyError(py_str_repr(key));
  return *it;
}

// Every code point of a text as one entry (Python's walk of a str).
void tipset_split_characters(const std::string& text, std::vector<std::string>& out) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    utf8_next(text, pos);
    out.emplace_back(text.substr(start, pos - start));
  }
}

int default_tipset_jitter() {
  static std::mutex mutex;
  static std::mt19937 engine{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mutex);
  return std::uniform_int_distribution<int>(1, 1800)(engine);
}

constexpr std::int64_t kMinRefreshMicros = static_cast<std::int64_t>(kMinRefreshIntervalSeconds) * 1000000;

}  // namespace

const LoggingModule& tipset_module_logger() {
  static const LoggingModule logger("qor_TipSetProviderInstrument");
  return logger;
}

TipSetPtr tipset_from_setting_list_item(const Json& item, const LoggingModule* logger) {
  const auto log = logger_or_default(logger, "qor_TipSetProviderInstrument");
  try {
    const Json& ident = tipset_item_member(item, "ident");
    const Json& name = tipset_item_member(item, "name");
    const Json& source = tipset_item_member(item, "source");
    // Typed here, so a bad item fails once instead of inside every refresh.
    if (!ident.is_string()) throw TypeError("a tip set's ident must be text, not '" + json_type_name(ident) + "'");
    if (!name.is_string()) throw TypeError("a tip set's name must be text, not '" + json_type_name(name) + "'");
    if (!source.is_string() && !source.is_null()) {
      throw TypeError("a tip set's source must be text or None, not '" + json_type_name(source) + "'");
    }
    return std::make_shared<const TipSet>(ident.get<std::string>(), name.get<std::string>(),
                                          source.is_null() ? std::nullopt
                                                           : std::optional<std::string>(source.get<std::string>()));
  } catch (const std::exception&) {
    log->debug(exc_info, "TipSetFromSettingListItem for %s is Complete with Result(Failure) ...", log->logger_name());
    return nullptr;
  }
}

TipSetBody _text_parser(std::string_view response_body) {
  check_utf8_strict(response_body);
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = response_body.find('\n', start);
    if (at == std::string_view::npos) {
      parts.emplace_back(response_body.substr(start));
      break;
    }
    parts.emplace_back(response_body.substr(start, at - start));
    start = at + 1;
  }
  return TipSetBody(std::move(parts));
}

namespace {

// The common shape of a JSON tip set, a flat array of texts without escapes,
// read straight into texts (the same entries the full reader gives). False
// for anything else, which the full reader then takes, errors included.
bool tipset_flat_text_array(std::string_view body, std::vector<std::string>& texts) {
  std::size_t i = 0;
  const std::size_t n = body.size();
  const auto skip_ws = [&] {
    while (i < n && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r')) ++i;
  };
  skip_ws();
  if (i >= n || body[i] != '[') return false;
  ++i;
  skip_ws();
  if (i < n && body[i] == ']') {
    ++i;
  } else {
    while (true) {
      if (i >= n || body[i] != '"') return false;
      const std::size_t start = ++i;
      while (i < n && body[i] != '"') {
        if (body[i] == '\\' || static_cast<unsigned char>(body[i]) < 0x20) return false;
        ++i;
      }
      if (i >= n) return false;
      texts.emplace_back(body.substr(start, i - start));
      ++i;
      skip_ws();
      if (i < n && body[i] == ',') {
        ++i;
        skip_ws();
        continue;
      }
      if (i < n && body[i] == ']') {
        ++i;
        break;
      }
      return false;
    }
  }
  skip_ws();
  return i == n;
}

}  // namespace

TipSetBody _json_parser(std::string_view response_body) {
  check_utf8_strict(response_body);
  {
    std::vector<std::string> flat;
    if (tipset_flat_text_array(response_body, flat)) return TipSetBody(std::move(flat));
  }
  Json document = json_loads(response_body);
  std::vector<std::string> texts;
  std::vector<Json> others;
  switch (document.type()) {
    case Json::value_t::array:
      texts.reserve(document.size());
      for (Json& entry : document) {
        if (entry.is_string()) {
          texts.push_back(std::move(entry.get_ref<std::string&>()));
        } else if (entry.is_array() || entry.is_object()) {
          throw TypeError("unhashable type: '" + json_type_name(entry) + "'");
        } else {
          others.push_back(std::move(entry));
        }
      }
      break;
    case Json::value_t::object:
      for (auto it = document.begin(); it != document.end(); ++it) texts.push_back(it.key());
      break;
    case Json::value_t::string: tipset_split_characters(document.get_ref<const std::string&>(), texts); break;
    default: throw TypeError("'" + json_type_name(document) + "' object is not iterable");
  }
  return TipSetBody(std::move(texts), std::move(others));
}

TipSetParser get_tipset_parser(std::string_view content_type) {
  if (content_type.find("application/json") != std::string_view::npos) return &_json_parser;
  if (content_type.find("text/plain") != std::string_view::npos) return &_text_parser;
  return nullptr;
}

TimeSpan tipset_refresh_interval(const TipSetList& tipsets, UtcTime now, TimeSpan min_interval,
                                 double max_interval_seconds) {
  std::optional<TimeSpan> soonest;
  for (const TipSetPtr& tipset : tipsets) {
    if (!tipset->term) continue;
    const TimeSpan remaining = *tipset->term - now;
    if (!soonest || remaining < *soonest) soonest = remaining;
  }
  if (!soonest) {
    soonest = std::chrono::duration_cast<TimeSpan>(std::chrono::duration<double>(max_interval_seconds));
  }
  return min_interval > *soonest ? min_interval : *soonest;
}

namespace {

// Every installed list gets a number no other list of any provider had.
std::atomic<std::uint64_t> tipset_list_versions{0};

// The list a thread last queried, kept while its number is the installed
// one, so a query costs one atomic load instead of a shared-pointer copy.
// A thread that stops querying keeps at most one replaced list alive.
struct TipSetQuerySnapshot {
  std::uint64_t version = 0;
  std::shared_ptr<const TipSetList> list;
};
thread_local TipSetQuerySnapshot tipset_query_snapshot;

}  // namespace

// ---- TipSetProviderInstrument -----------------------------------------------------

TipSetProviderInstrument::TipSetProviderInstrument()
    : _tipset_list(std::make_shared<const TipSetList>()),
      _tipset_list_version(++tipset_list_versions),
      _interval(static_cast<std::int64_t>(TWELVE_HOURS_IN_SECONDS) * 1000000),
      _min_interval(kMinRefreshMicros) {}

TipSetProviderInstrument::~TipSetProviderInstrument() = default;

void TipSetProviderInstrument::post_register_hook(InstrumentAbstract& instrument) {
  auto* wants = dynamic_cast<WantsTipSets*>(&instrument);
  if (!wants) return;
  const std::shared_ptr<InstrumentAbstract> self = weak_from_this().lock();
  if (!self) return;
  wants->tipper_instrument = std::shared_ptr<TipSetProviderInstrument>(self, this);
}

void TipSetProviderInstrument::_install_tipset_list(TipSetList tipsets) {
  auto installed = std::make_shared<const TipSetList>(std::move(tipsets));
  std::lock_guard<std::mutex> lock(_tipset_lock);
  _tipset_list.store(std::move(installed));
  _tipset_list_version.store(++tipset_list_versions, std::memory_order_release);
}

void TipSetProviderInstrument::set_utc_clock(UtcClock clock) { utc_clock_ = std::move(clock); }

void TipSetProviderInstrument::set_timer_factory(std::shared_ptr<TimerFactory> factory) {
  std::lock_guard<std::mutex> lock(_timer_lock);
  timer_factory_ = std::move(factory);
}

void TipSetProviderInstrument::set_jitter_source(JitterSource jitter) { jitter_ = std::move(jitter); }

TimerPtr TipSetProviderInstrument::timer() const {
  std::lock_guard<std::mutex> lock(_timer_lock);
  return _timer;
}

UtcTime TipSetProviderInstrument::utc_now_() const {
  const auto now = utc_clock_ ? utc_clock_() : std::chrono::system_clock::now();
  return std::chrono::floor<std::chrono::microseconds>(now);
}

void TipSetProviderInstrument::begin() {
  _logger_verbose("Begin for %r Progressing.", *this);
  {
    // A new epoch: refreshes of earlier ones neither install over this
    // begin's list nor arm a timer.
    std::lock_guard<std::mutex> lock(_timer_lock);
    ++epoch_;
    ceased_ = false;
  }
  _min_interval.store(kMinRefreshMicros);
  _logger_verbose("Begin for %r Progressing with MinInterval(%r).", *this, min_interval());
  if (!settings) throw AttributeError("'NoneType' object has no attribute 'get'");
  const double max_interval_seconds =
      python_float_from_json(settings->get("qor.TipSets.Update.MaxIntervalSeconds", TWELVE_HOURS_IN_SECONDS));
  // Refused like a text that spells no number: beyond this a term or a
  // delay is no longer a time the clocks can hold.
  if (!std::isfinite(max_interval_seconds) || std::fabs(max_interval_seconds) > kTipSetMaxIntervalSecondsLimit) {
    throw ValueError("qor.TipSets.Update.MaxIntervalSeconds is not a usable number of seconds: " +
                     py_float_repr(max_interval_seconds));
  }
  _max_interval_seconds.store(max_interval_seconds);
  _logger_verbose("Begin for %r Progressing with MaxIntervalSeconds(%f).", *this, max_interval_seconds);

  const Json sources = settings->get("qor.TipSets.Sources", Json::array());
  std::vector<Json> items;
  if (sources.is_array()) {
    items.assign(sources.begin(), sources.end());
  } else if (sources.is_object()) {
    for (auto it = sources.begin(); it != sources.end(); ++it) items.emplace_back(it.key());
  } else if (sources.is_string()) {
    std::vector<std::string> characters;
    tipset_split_characters(sources.get_ref<const std::string&>(), characters);
    for (std::string& c : characters) items.emplace_back(std::move(c));
  } else {
    throw TypeError("'" + json_type_name(sources) + "' object is not iterable");
  }
  TipSetList tipsets;
  for (const Json& item : items) {
    if (TipSetPtr tipset = tipset_from_setting_list_item(item)) tipsets.push_back(std::move(tipset));
  }
  _install_tipset_list(std::move(tipsets));
  if constexpr (_logger_is_verbose) {
    std::string listed = "[";
    for (const TipSetPtr& tipset : *_tipset_list.load()) listed += (listed.size() > 1 ? ", " : "") + tipset->text_form();
    _logger_verbose("Begin for %r Progressing with Sources(%s).", *this, listed + "]");
  }
  (*this)();
  _logger_verbose("Begin for %r Progressing with LastStep(FirstCall).", *this);
  _logger_verbose("Begin for %r is Complete.", *this);
}

TipSetPtr TipSetProviderInstrument::_update_tipset(const TipSetPtr& tipset, UtcTime datetime_now) {
  _logger_debug("UpdateTipSet for %r Progressing with TipSet(%r).", *this, *tipset);
  if (tipset->term && utc_now_() < *tipset->term) {
    _logger_debug("UpdateTipSet for %r is Complete with TipSet(%r) and Result(Success) and Reason(TipSet not Expired).",
                  *this, *tipset);
    return tipset;
  }
  if (!tipset->source || tipset->source->empty()) {
    _logger_debug("UpdateTipSet for %r is Complete with TipSet(%r) and Result(Failure) and Reason(No Source).", *this,
                  *tipset);
    return tipset;
  }
  const std::shared_ptr<ObelonServerInterface> si = server_interface;
  if (!si) throw AttributeError("'NoneType' object has no attribute 'get_tipset'");
  const std::optional<ObelonServerResponse> response = si->get_tipset(tipset->source, tipset->etag);
  // A 304 renews the stored copy; one without a copy to renew is no answer.
  const bool not_modified = response && response->response_status == 304;
  if (!response || (not_modified && !tipset->body)) {
    _logger_debug("UpdateTipSet for %r is Complete with TipSet(%r) and Result(Failure) and Reason(No Response).", *this,
                  *tipset);
    return tipset;
  }
  TipSetPtr updated;
  try {
    if (not_modified) {
      // The body and the entity tag stay; the 304's own cache headers give
      // the copy its new term, as they would a fresh reply's.
      const UtcTime term = get_expiration_from_response(&*response, _max_interval_seconds.load(), datetime_now, this,
                                                        utc_clock_);
      updated = std::make_shared<const TipSet>(tipset->ident, tipset->name, tipset->source, *tipset->body, tipset->etag,
                                               term);
      _logger_debug("UpdateTipSet for %r is Complete with TipSet(%r) and Result(Success) and Reason(Not Modified).",
                    *this, *updated);
      return updated;
    }
    const std::string& body = response->response_body ? *response->response_body : std::string();
    _logger_verbose("UpdateTipSet for %r Progressing with TipSet(%r) and ResponseBodyLength(%i).", *this, *tipset,
                    body.size());
    const std::string content_type = get_header(response->response_headers, "Content-Type", std::string()).value_or("");
    const TipSetParser parser = get_tipset_parser(content_type);
    if (!parser) throw ValueError("Content-Type:" + content_type + " is not Supported");
    TipSetBody entries = parser(body);
    std::optional<std::string> etag = get_header(response->response_headers, "ETag");
    const UtcTime term = get_expiration_from_response(&*response, _max_interval_seconds.load(), datetime_now, this,
                                                      utc_clock_);
    updated = std::make_shared<const TipSet>(tipset->ident, tipset->name, tipset->source, std::move(entries),
                                             std::move(etag), term);
  } catch (const std::exception& e) {
    _logger_exception(exc_info,
                      "UpdateTipSet for %r is Complete with TipSet(%r) and Result(Failure) and LastStep(Parsing) and "
                      "UnexpectedException(%s).",
                      *this, *tipset, e);
    return tipset;
  }
  if (exporter) exporter->export_tipset(*updated);
  _logger_debug("UpdateTipSet for %r is Complete with TipSet(%r) and TipSetLength(%i) and Result(Success).", *this,
                *updated, updated->body->size());
  return updated;
}

bool TipSetProviderInstrument::_update_all(UtcTime datetime_now, const std::shared_ptr<const TipSetList>& start_list) {
  TipSetList next;
  next.reserve(start_list->size());
  for (const TipSetPtr& tipset : *start_list) {
    // Once a stop is requested no further source is asked; the sets not
    // asked keep what they held.
    next.push_back(stop_requested() ? tipset : _update_tipset(tipset, datetime_now));
  }
  auto installed = std::make_shared<const TipSetList>(std::move(next));
  std::lock_guard<std::mutex> lock(_tipset_lock);
  // A begin that replaced the list meanwhile wins: this result is dropped.
  if (_tipset_list.load() != start_list) return false;
  _tipset_list.store(std::move(installed));
  _tipset_list_version.store(++tipset_list_versions, std::memory_order_release);
  return true;
}

void TipSetProviderInstrument::operator()() {
  _logger_debug("Call for %r Progressing", *this);
  _logger_verbose("Call for %r Progressing with NextStep(UpdateTipSets).", *this);
  std::uint64_t epoch = 0;
  {
    std::lock_guard<std::mutex> lock(_timer_lock);
    epoch = epoch_;
  }
  const std::shared_ptr<const TipSetList> start_list = _tipset_list.load();
  const UtcTime now = utc_now_();
  bool installed = false;
  try {
    installed = _update_all(now, start_list);
  } catch (const std::exception& e) {
    // One failing refresh must not end the chain: nothing is installed,
    // `_interval` stays, and the next refresh comes at the minimum.
    _logger_exception(exc_info, "Call for %r is Complete with LastStep(UpdateTipSets) and UnexpectedException(%s).",
                      *this, e);
    arm_next_(epoch, min_interval());
    return;
  }
  if (!installed) {
    // A begin replaced the list meanwhile: a refresh of an older epoch
    // leaves the interval and the timer to the new one.
    std::lock_guard<std::mutex> lock(_timer_lock);
    if (epoch != epoch_) return;
  }
  _logger_debug("Call for %r Progressing with LastStep(UpdateTipSets).", *this);
  _logger_verbose("Call for %r Progressing with NextStep(SetInterval).", *this);
  const TimeSpan interval =
      tipset_refresh_interval(*_tipset_list.load(), now, min_interval(), _max_interval_seconds.load());
  _interval.store(interval.count());
  _logger_verbose("Call for %r Progressing with LastStep(SetInterval) and StepResult(%r).", *this, interval);
  _logger_verbose("Call for %r Progressing with NextStep(ResetTimer).", *this);
  arm_next_(epoch, interval);
  _logger_debug("Call for %r is Complete", *this);
}

void TipSetProviderInstrument::arm_next_(std::uint64_t epoch, TimeSpan interval) {
  const int jitter = jitter_ ? jitter_() : default_tipset_jitter();
  const double delay = std::chrono::duration<double>(interval).count() + static_cast<double>(jitter);
  const std::string name = thread_name_for("UpdateTimer");
  std::weak_ptr<InstrumentAbstract> weak = weak_from_this();
  auto fire = [weak, epoch] {
    const std::shared_ptr<InstrumentAbstract> self = weak.lock();
    if (!self) return;
    auto* provider = static_cast<TipSetProviderInstrument*>(self.get());
    {
      std::lock_guard<std::mutex> lock(provider->_timer_lock);
      if (provider->ceased_ || provider->epoch_ != epoch) return;
    }
    (*provider)();
  };
  TimerPtr replaced;
  TimerPtr armed;
  {
    // Cancel, record and start form one step against other refreshes and
    // cease; a stale or ceased epoch arms nothing.
    std::lock_guard<std::mutex> lock(_timer_lock);
    if (ceased_ || epoch_ != epoch) return;
    if (_timer) _timer->cancel();
    const std::shared_ptr<TimerFactory> factory = timer_factory_ ? timer_factory_ : default_timer_factory();
    armed = factory->make_timer(delay, std::move(fire), name);
    replaced = std::exchange(_timer, armed);
    armed->start();
  }
  // `replaced` (maybe the timer whose thread runs this refresh) is dropped
  // here, outside the lock.
  replaced.reset();
  _logger_debug("Call for %r Progressing with LastStep(ResetTimer).", *this);
  _logger_debug("Call for %s Progressing with TimerName(%s) [%s seconds] and ThreadId(%s).", identification(),
                armed->name(), delay, armed->ident());
}

void TipSetProviderInstrument::cease(double timeout_s) {
  _logger_verbose("Cease for %r Progressing.", *this);
  TimerPtr cancelled;
  {
    std::lock_guard<std::mutex> lock(_timer_lock);
    ceased_ = true;
    if (_timer) _timer->cancel();
    cancelled = std::move(_timer);
  }
  // Dropped outside the lock, so a finished timer thread is collected now
  // rather than staying unjoined while the provider lives.
  cancelled.reset();
  _logger_verbose("Cease for %r is Complete.", *this);
  Instrument<TipSetProviderInstrument, InstrumentAbstract>::cease(timeout_s);
}

std::vector<std::string> TipSetProviderInstrument::query_all(std::string_view address) const {
  _logger_verbose("QueryAll for %r Progressing with Address(%s).", *this, address);
  TipSetQuerySnapshot& snapshot = tipset_query_snapshot;
  const std::uint64_t version = _tipset_list_version.load(std::memory_order_acquire);
  if (snapshot.version != version || !snapshot.list) {
    // Taken after the number: the list is that one or a newer one.
    snapshot.list = _tipset_list.load();
    snapshot.version = version;
  }
  const TipSetList& tipsets = *snapshot.list;
  std::vector<std::string> attributions;
  const std::size_t hash = TipSetBody::hash_of(address);
  for (const TipSetPtr& tipset : tipsets) {
    if (tipset->contains(address, hash)) attributions.push_back(tipset->name);
  }
  if (!attributions.empty() && _logger().is_enabled_for(DEBUG)) {
    std::string names = "[";
    for (std::size_t i = 0; i < attributions.size(); ++i) {
      if (i) names += ", ";
      names += py_str_repr(attributions[i]);
    }
    names += "]";
    _logger_debug("QueryAll for %r is Complete with Address(%s) and Attributions(%s).", *this, address, names);
  }
  return attributions;
}

}  // namespace qor

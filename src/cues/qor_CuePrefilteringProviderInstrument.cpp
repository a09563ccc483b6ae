#define PCRE2_CODE_UNIT_WIDTH 8
#include "cues/qor_CuePrefilteringProviderInstrument.hpp"

#include <fcntl.h>
#include <pcre2.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "common/qor_StopRequest.hpp"
#include "common/qor_errors.hpp"
#include "common/qor_filetools.hpp"
#include "common/qor_json.hpp"
#include "common/qor_jsonpath.hpp"
#include "common/qor_state.hpp"
#include "common/qor_stringtools.hpp"
#include "common/qor_util.hpp"
#include "platform/qor_PlatformFacts.hpp"
#include "server/qor_httptools.hpp"
#include "server/qor_urltools.hpp"
#include "storage/qor_storagefiles.hpp"

namespace qor {

const LoggingModule& prefilter_module_logger() {
  static const LoggingModule logger("qor_CuePrefilteringProviderInstrument");
  return logger;
}

// ---------------------------------------------------------------------------
// Matching helpers

std::string jsonpath_find_valu_to_string(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::string: return value.get_ref<const std::string&>();
    case Json::value_t::number_float: return py_float_repr(value.get<double>());
    case Json::value_t::number_integer: return std::to_string(value.get<long long>());
    case Json::value_t::number_unsigned: return std::to_string(value.get<unsigned long long>());
    case Json::value_t::boolean: return value.get<bool>() ? "True" : "False";
    case Json::value_t::array: {
      std::string out;
      bool first = true;
      for (const Json& element : value) {
        if (!first) out.push_back(' ');
        first = false;
        out += jsonpath_find_valu_to_string(element);
      }
      return out;
    }
    case Json::value_t::object: throw TypeError("Cannot convert Type(dict)");
    case Json::value_t::binary: throw TypeError("Cannot convert Type(bytes)");
    case Json::value_t::discarded: break;
  }
  throw TypeError("Cannot convert Type(discarded)");
}

namespace {

// Server patterns are outside input: every search runs with limits, and a
// reached limit fails like a bad pattern.
constexpr uint32_t kPatternMatchLimit = 1'000'000;
constexpr uint32_t kPatternDepthLimit = 10'000;
constexpr std::size_t kPatternHeapLimitKiB = 20'000;

struct CompiledPattern {
  pcre2_code* code = nullptr;
  ~CompiledPattern() { pcre2_code_free(code); }
};

std::shared_ptr<const CompiledPattern> compile_pattern(const std::string& pattern) {
  static LruCache<std::string, std::shared_ptr<const CompiledPattern>> cache(256);
  if (auto hit = cache.get(pattern)) return *hit;
  int error = 0;
  PCRE2_SIZE offset = 0;
  auto compiled = std::make_shared<CompiledPattern>();
  // Invalid UTF-8 in a value then simply fails to match instead of erroring.
  compiled->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                 PCRE2_CASELESS | PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error,
                                 &offset, nullptr);
  if (compiled->code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof(message));
    throw ValueError(std::string(reinterpret_cast<const char*>(message)) + " at position " +
                     std::to_string(offset));
  }
  std::shared_ptr<const CompiledPattern> shared = compiled;
  cache.put(pattern, shared);
  return shared;
}

struct MatchScratch {
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  MatchScratch() {
    pcre2_set_match_limit(context, kPatternMatchLimit);
    pcre2_set_depth_limit(context, kPatternDepthLimit);
    pcre2_set_heap_limit(context, kPatternHeapLimitKiB);
  }
  ~MatchScratch() {
    pcre2_match_context_free(context);
    pcre2_match_data_free(data);
  }
};

std::string render_for_log(const Json& value) {
  // The rendering is ours: cut so cue content does not flood the log.
  constexpr std::size_t kMax = 300;
  std::string text = json_dumps(value);
  if (text.size() > kMax) {
    std::size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += "...";
  }
  return text;
}


}  // namespace

bool prefilter_pattern_search(const std::string& pattern, const std::string& text) {
  const std::shared_ptr<const CompiledPattern> compiled = compile_pattern(pattern);
  thread_local MatchScratch scratch;
  const int rc = pcre2_match(compiled->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                             scratch.data, scratch.context);
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  PCRE2_UCHAR message[256];
  pcre2_get_error_message(rc, message, sizeof(message));
  throw ValueError(std::string(reinterpret_cast<const char*>(message)));
}

bool all_jsonpaths_are_matched(const IdentifyingClass& caller, const Json& pseudo_event,
                               const Json& groupitem_jsonpath, const std::vector<Json>& groupitem_regexes,
                               JsonPathLookupCache& jsonpath_lookup_cache) {
  if (groupitem_jsonpath.is_null()) throw JsonPathError("JsonPath is None");
  if (!groupitem_jsonpath.is_string()) throw TypeError("JsonPath must be a text");
  const std::string& path_text = groupitem_jsonpath.get_ref<const std::string&>();
  auto hit = jsonpath_lookup_cache.find(path_text);
  if (hit == jsonpath_lookup_cache.end()) {
    const JsonPath path = JsonPath::parse(path_text);
    std::vector<std::string> texts;
    for (const Json* value : path.find(pseudo_event)) texts.push_back(jsonpath_find_valu_to_string(*value));
    hit = jsonpath_lookup_cache.emplace(path_text, std::move(texts)).first;
  }
  const std::vector<std::string>& values = hit->second;
  if (values.empty()) {
    prefilter_module_logger().debug(
        "AllJsonPathsAreMatched for %s is Complete with Result(No Matches for JsonPath:\"%s\" in PseudoEvent:\"%s\").",
        caller.identification(), path_text, render_for_log(pseudo_event));
    return false;
  }
  for (const std::string& value : values) {
    bool matched = false;
    for (const Json& pattern : groupitem_regexes) {
      if (!pattern.is_string()) throw TypeError("first argument must be string or compiled pattern");
      if (prefilter_pattern_search(pattern.get_ref<const std::string&>(), value)) {
        matched = true;
        break;
      }
    }
    if (!matched) return false;
  }
  return true;
}

std::vector<const Json*> filter_definitions_by_event_type(const std::string& event_type,
                                                          const std::vector<const Json*>& definitions) {
  const std::string wanted = unicode_lower(event_type);
  std::vector<const Json*> kept;
  for (const Json* definition : definitions) {
    if (!definition->is_object()) throw TypeError("a prefilter definition must be a mapping");
    const auto it = definition->find("EventType");
    std::string type = "Undefined";
    if (it != definition->end()) {
      if (!it->is_string()) throw TypeError("'EventType' must be a text");
      type = it->get<std::string>();
    }
    if (unicode_lower(type) == wanted) kept.push_back(definition);
  }
  return kept;
}

// ---------------------------------------------------------------------------
// File writer

namespace {

std::optional<std::string> home_of_user(const char* name) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  const int rc = name ? getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found)
                      : getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
  return std::string(found->pw_dir);
}

}  // namespace

std::string prefilter_expand_user(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  const std::size_t slash = path.find('/');
  const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::optional<std::string> home;
  if (user.empty()) {
    if (const char* env = std::getenv("HOME")) {
      home = env;
    } else {
      home = home_of_user(nullptr);
    }
  } else {
    home = home_of_user(user.c_str());
  }
  if (!home) return path;
  const std::string rest = slash == std::string::npos ? "" : path.substr(slash);
  while (!home->empty() && home->back() == '/') home->pop_back();
  const std::string joined = *home + rest;
  return joined.empty() ? "/" : joined;
}

PrefilteredCueFileWriter::PrefilteredCueFileWriter(std::string fullname)
    : _fullname(prefilter_expand_user(fullname)) {
  const std::size_t slash = _fullname.rfind('/');
  if (slash == std::string::npos) {
    _filename = _fullname;
  } else {
    _filename = _fullname.substr(slash + 1);
    std::string head = _fullname.substr(0, slash + 1);
    if (head.find_first_not_of('/') != std::string::npos) {
      while (!head.empty() && head.back() == '/') head.pop_back();
    }
    _directory = head;
  }
  // The file system sees an absolute path as every host path: below
  // $QOR_HOST_ROOT when that is set; the texts keep the logical path.
  const auto on_host = [](const std::string& path) { return path.starts_with('/') ? host_path(path) : path; };
  host_fullname_ = on_host(_fullname);
  host_directory_ = on_host(_directory);
}

std::string PrefilteredCueFileWriter::identification() const {
  return _format_identification(_fullname.empty() ? Json(nullptr) : Json::array({_fullname}));
}

std::string PrefilteredCueFileWriter::repr() const { return std::string(class_name()) + "(" + _fullname + ")"; }

void PrefilteredCueFileWriter::operator()(const CueSchema& cue) {
  _logger_verbose("Call for %s Progressing with Details(Fullname:\"%s\", MaxBytes:\"%i\", MaxCount:\"%i\").",
                  identification(), _fullname, _max_bytes, _max_count);
  try {
    std::error_code ec;
    const bool present = !_directory.empty() && std::filesystem::exists(host_directory_, ec);
    if (!present) storagefiles::make_directories(host_directory_);
    _logger_verbose("Call for %s Progressing with StepResult(CreateDirectory, Successful).", identification());
  } catch (const std::exception& e) {
    _logger_exception("Call for %s Progressing with StepResult(CreateDirectory, UnexpectedException:\"%s\").",
                      identification(), e);
  }
  try {
    rotate_files(*this, host_directory_, _filename, _max_bytes, _max_count);
    _logger_verbose("Call for %s Progressing with StepResult(RotateFiles, Successful).", identification());
  } catch (const std::exception& e) {
    _logger_exception("Call for %s Progressing with StepResult(RotateFiles, UnexpectedException:\"%s\").",
                      identification(), e);
  }
  _write_cue(cue);
  _logger_verbose("Call for %s is Complete.", identification());
}

void PrefilteredCueFileWriter::_write_cue(const CueSchema& cue) {
  _logger_verbose("WriteCue for %s Progressing.", identification());
  try {
    std::string line = json_dumps(cue.as_dict(), json_compact_options(true));
    line.push_back('\n');
    // The whole line in one write: a record never lands half in the file.
    storagefiles::append_file(host_fullname_, line);
    _logger_debug("WriteCue for %s is Complete with Result(Success).", identification());
  } catch (const std::exception& e) {
    _logger_exception("WriteCue for %s is Complete with Result(UnexpectedException:\"%s\").", identification(), e);
    throw CueDestinationRefused(std::string("UnexpectedException:") + e.what());
  }
}

// ---------------------------------------------------------------------------
// Standard-output and HTTPS writers

PrefilteredCueStandardOutWriter::PrefilteredCueStandardOutWriter(std::ostream* out)
    : out_(out ? out : &std::cout) {}

void PrefilteredCueStandardOutWriter::operator()(const CueSchema& cue) {
  const std::string text = cue.as_json(true);
  *out_ << "Prefiltered Cue: " << text << '\n';
  if (!*out_) throw OSError("writing to standard output failed");
}

}  // namespace qor

namespace qor {

PrefilteredCueHttpWriter::PrefilteredCueHttpWriter(std::shared_ptr<ObelonServerInterface> server_interface,
                                                   const std::string& http_endpoint, std::string enrolment_host)
    : _server_interface(std::move(server_interface)),
      _http_endpoint(url_from_str(http_endpoint)),
      enrolment_host_(std::move(enrolment_host)) {
  // The client token is the agent's credential with its management server:
  // it goes to that server alone.
  sends_token_ = !enrolment_host_.empty() && _http_endpoint->fullhost() == enrolment_host_;
}

std::string PrefilteredCueHttpWriter::identification() const {
  return _format_identification(Json::array({_http_endpoint->url_text()}));
}

std::string PrefilteredCueHttpWriter::repr() const {
  return std::string(class_name()) + "(" + _http_endpoint->url_text() + ")";
}

void PrefilteredCueHttpWriter::operator()(const CueSchema& cue) {
  _logger_verbose("WriteCue for %s Progressing.", identification());
  ObelonServerResponse reply;
  try {
    const std::string body = cue.as_binary();
    if (!_server_interface) throw AttributeError("'NoneType' object has no attribute 'post_request_with_client_token'");
    const Url& url = *_http_endpoint;
    // A destination without a path is posted to the root path.
    if (sends_token_) {
      reply = _server_interface->post_request_with_client_token(url.fullhost(), url.fullpath(), url.secure(), false,
                                                                body);
    } else {
      HeaderList headers = _server_interface->_http_header_dict;
      ObelonServerInterface::_apply_content_length_header(headers, body);
      ObelonServerInterface::_apply_content_type_json_header(headers);
      reply = _server_interface->_try_request(
          ObelonServerRequest(url.fullhost(), url.fullpath(), url.secure(), false, "POST", headers, body));
    }
  } catch (const std::exception& e) {
    _logger_exception("WriteCue for %s is Complete with Result(UnexpectedException:\"%s\")", identification(), e);
    throw CueDestinationRefused(std::string("UnexpectedException:") + e.what());
  }
  _logger_debug("WriteCue for %s is Complete with Result(%s::%s).", identification(), reply.response_status,
                reply.response_reason);
  if (reply.response_status >= 200 && reply.response_status < 300) return;
  // No reply because of the stop: the destination never got the cue.
  if (reply.response_status == 0 && stop_requested()) throw CueDestinationStopped("stop requested");
  throw CueDestinationRefused(std::to_string(reply.response_status) + "::" + reply.response_reason);
}

// ---------------------------------------------------------------------------
// The instrument

namespace {

double seconds_of(const Json& value) {
  if (value.is_number()) return value.get<double>();
  throw TypeError("MaxIntervalSeconds must be a number, not " + py_repr(value));
}

}  // namespace

CuePrefilteringProviderInstrument::CuePrefilteringProviderInstrument()
    : timer_factory_(default_timer_factory()),
      hostname_source_(std::function<std::string()>([] { return get_hostname(); })),
      utc_clock_(UtcClock([] { return std::chrono::system_clock::now(); })) {}

CuePrefilteringProviderInstrument::~CuePrefilteringProviderInstrument() {
  std::lock_guard<std::mutex> lock(chain_mutex_);
  ++chain_generation_;
  if (_update_timer) _update_timer->cancel();
}

std::string CuePrefilteringProviderInstrument::identification() const {
  const std::shared_ptr<const Json> defs = definitions();
  long long count = 0;
  if (defs) {
    if (defs->is_structured()) {
      count = static_cast<long long>(defs->size());
    } else if (defs->is_string()) {
      count = static_cast<long long>(py_str_len(defs->get_ref<const std::string&>()));
    }
  }
  return std::string(class_name()) + "[DefinitionCount:" + std::to_string(count) + "]";
}

std::shared_ptr<const Json> CuePrefilteringProviderInstrument::definitions() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return _definitions;
}

void CuePrefilteringProviderInstrument::set_timer_factory(std::shared_ptr<TimerFactory> factory) {
  std::lock_guard<std::mutex> lock(chain_mutex_);
  timer_factory_ = std::move(factory);
}

void CuePrefilteringProviderInstrument::_publish_definitions(Json definitions) {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    _definitions = std::make_shared<const Json>(std::move(definitions));
  }
  // The list is in place before the count says there is one.
  _definition_version.fetch_add(1);
}

std::vector<std::shared_ptr<PrefilteredCueWriter>> CuePrefilteringProviderInstrument::destination_handlers() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return _destination_handlers;
}

TimerPtr CuePrefilteringProviderInstrument::update_timer() const {
  std::lock_guard<std::mutex> lock(chain_mutex_);
  return _update_timer;
}

double CuePrefilteringProviderInstrument::max_interval() const {
  Json value;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    value = _max_interval_seconds;
  }
  return seconds_of(value);
}

void CuePrefilteringProviderInstrument::post_register_hook(InstrumentAbstract& instrument) {
  if (auto* wants = dynamic_cast<WantsCuePrefilter*>(&instrument)) {
    wants->cue_prefilter = std::static_pointer_cast<CuePrefilteringProviderInstrument>(shared_from_this());
  }
}

void CuePrefilteringProviderInstrument::_cancel_locked() {
  ++chain_generation_;
  try {
    if (_update_timer) _update_timer->cancel();
  } catch (...) {
  }
}

void CuePrefilteringProviderInstrument::_launch_locked(double interval_seconds) {
  const std::uint64_t generation = chain_generation_;
  std::weak_ptr<InstrumentAbstract> weak = weak_from_this();
  // The timer's refresh belongs to the chain that armed it: a cease or begin
  // since then (a newer generation) stops it, even one that comes after the
  // timer fired.
  auto fire = [weak, generation] {
    auto self = weak.lock();
    if (!self) return;
    static_cast<CuePrefilteringProviderInstrument*>(self.get())->refresh_chain(generation);
  };
  _update_timer = timer_factory_->make_timer(interval_seconds, std::move(fire), thread_name_for("Timer"));
  _update_timer->start();
  _logger_debug("Launch for %s Progressing with TimerName(%s) and ThreadId(%s).", identification(),
                _update_timer->name(), _update_timer->ident());
}

void CuePrefilteringProviderInstrument::begin() {
  {
    std::lock_guard<std::mutex> lock(chain_mutex_);
    _cancel_locked();
  }
  if (!settings) throw AttributeError("'NoneType' object has no attribute 'get'");
  const Json disable_matching = settings->get("qor.Application.CuePrefiltering.DisableMatching");
  const Json max_interval_seconds = settings->get("qor.Application.CuePrefiltering.Definitions.MaxIntervalSeconds");
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    _disable_matching = disable_matching;
    _max_interval_seconds = max_interval_seconds;
    _destination_handlers.clear();
  }
  const Json destinations = settings->get("qor.Application.CuePrefiltering.Destinations");
  if (!destinations.is_array() && !destinations.is_string()) {
    throw TypeError("'" + std::string(destinations.type_name()) + "' object is not iterable");
  }
  std::vector<std::shared_ptr<PrefilteredCueWriter>> writers;
  std::vector<PathRegister::Hold> holds;
  if (destinations.is_array()) {
    const std::shared_ptr<ObelonServerInterface> si = server_interface;
    std::string enrolment_host;
    if (si) enrolment_host = url_from_str(si->endpoint("CuePrefilteringDefinitions"))->fullhost();
    for (const Json& destination : destinations) {
      if (!destination.is_string()) throw TypeError("a destination must be a text");
      const std::string& text = destination.get_ref<const std::string&>();
      if (text.starts_with("file://")) {
        auto writer = std::make_shared<PrefilteredCueFileWriter>(text.substr(7));
        holds.push_back(settings->hold_path("qor.Application.CuePrefiltering.Destinations", writer->fullname()));
        writers.push_back(std::move(writer));
      }
      if (text.starts_with("https://")) {
        writers.push_back(std::make_shared<PrefilteredCueHttpWriter>(si, text, enrolment_host));
      }
      if (text.starts_with("stdout://")) writers.push_back(std::make_shared<PrefilteredCueStandardOutWriter>());
    }
  }
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    _destination_handlers = writers;
    destination_path_holds_ = std::move(holds);
  }
  const std::shared_ptr<ObelonServerInterface> si = server_interface;
  if (!si) throw AttributeError("'NoneType' object has no attribute 'endpoints'");
  const std::shared_ptr<const Url> endpoint = url_from_str(si->endpoint("CuePrefilteringDefinitions"));
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // With its port: a management server on another port is reached there.
    _update_host = endpoint->fullhost();
    _update_url = endpoint->fullpath();
    _update_secure = endpoint->secure();
  }
  if (_periodic_update) {
    const double first = first_refresh_delay();
    std::lock_guard<std::mutex> lock(chain_mutex_);
    _launch_locked(first);
  }
}

double CuePrefilteringProviderInstrument::first_refresh_delay() const {
  std::optional<std::chrono::system_clock::time_point> last;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    last = last_download_;
  }
  // The first refresh of a run comes soon; after a restart (any setting of
  // ours changed, which a server may do at every reply) it waits out the
  // rest of the floor since the last download. A clock set back since then
  // waits the whole floor, never longer.
  if (!last) return kFirstRefreshDelaySeconds;
  const double elapsed = std::chrono::duration<double>(utc_clock_.get()() - *last).count();
  return std::clamp(kMinRefreshIntervalSeconds - elapsed, kFirstRefreshDelaySeconds, kMinRefreshIntervalSeconds);
}

void CuePrefilteringProviderInstrument::operator()() {
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(chain_mutex_);
    generation = chain_generation_;
  }
  refresh_chain(generation);
}

void CuePrefilteringProviderInstrument::refresh_chain(std::uint64_t generation) {
  {
    // Checked and acted on under one lock: nothing of a ceased chain runs.
    std::lock_guard<std::mutex> lock(chain_mutex_);
    if (generation != chain_generation_) return;
    try {
      if (_update_timer) _update_timer->cancel();
    } catch (...) {
    }
  }
  double next = 0.0;
  {
    // One refresh at a time; a chain cancelled meanwhile stops here.
    std::lock_guard<std::mutex> refresh(update_mutex_);
    {
      std::lock_guard<std::mutex> lock(chain_mutex_);
      if (generation != chain_generation_) return;
    }
    next = _update();
  }
  std::lock_guard<std::mutex> lock(chain_mutex_);
  if (generation != chain_generation_) return;
  try {
    _launch_locked(next);
  } catch (const std::exception& e) {
    _logger_exception("Launch for %s is Complete with UnexpectedException(%s).", identification(), e);
  }
}

void CuePrefilteringProviderInstrument::cease(double timeout_s) {
  (void)timeout_s;
  TimerPtr cancelled;
  {
    std::lock_guard<std::mutex> lock(chain_mutex_);
    _cancel_locked();
    cancelled = std::move(_update_timer);
  }
  // Dropped outside the lock, so the cancelled timer's thread is collected
  // as it ends instead of staying unjoined while the instrument lives.
  cancelled.reset();
}

std::optional<ObelonServerResponse> CuePrefilteringProviderInstrument::_get_definitions() {
  _logger_debug("GetDefinitions for %s Progressing.", identification());
  const bool connection_debug = py_truthy(settings->get("qor.Application.Debug.CuePrefilteringDefinitions.Enabled"));
  const Json last_etag = settings->get("qor.Application.CuePrefiltering.Definitions.LastETag");
  std::optional<HeaderList> add_headers;
  if (py_truthy(last_etag)) {
    _logger_debug("GetDefinitions for %s Progressing with Details(LastETag:\"%s\").", identification(), last_etag);
    HeaderList extra;
    extra.set("If-None-Match", last_etag.is_string() ? last_etag.get<std::string>() : qor::py_str(last_etag));
    add_headers = std::move(extra);
  }
  std::string host;
  std::string url;
  bool secure = false;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    host = _update_host.value_or("");
    url = _update_url.value_or("");
    secure = _update_secure.value_or(false);
  }
  const std::shared_ptr<ObelonServerInterface> si = server_interface;
  if (!si) throw AttributeError("'NoneType' object has no attribute 'get_request_with_client_token'");
  {
    // Taken as the request leaves: a restart while it is under way counts
    // it too.
    const auto now = utc_clock_.get()();
    std::lock_guard<std::mutex> lock(state_mutex_);
    last_download_ = now;
  }
  ObelonServerResponse reply;
  try {
    reply = si->get_request_with_client_token(host, url, secure, connection_debug, nullptr, add_headers);
  } catch (const ClientTokenIsNone&) {
    _logger_debug("GetDefinitions for %s is Complete with Result(Failure, ClientToken is None).", identification());
    return std::nullopt;
  }
  if (reply.response_headers.empty()) {
    _logger_debug("GetDefinitions for %s is Complete with Result(Failure, Response.Headers is None).",
                  identification());
    return std::nullopt;
  }
  if (reply.response_status == 304) {
    _logger_debug("GetDefinitions for %s resulted in Success with Description(Not Modified).", identification());
    return std::nullopt;
  }
  if (reply.response_status != 200) {
    _logger_debug("GetDefinitions for %s is Complete with Result(Failure, Response.Status is %s).", identification(),
                  reply.response_status);
    return std::nullopt;
  }
  if (!reply.response_body || reply.response_body->empty()) {
    _logger_debug("GetDefinitions for %s is Complete with Result(Failure, Response Body is None).", identification());
    return std::nullopt;
  }
  if (ascii_blank(*reply.response_body)) {
    const std::optional<std::string> length = header_value_or_none(reply.response_headers, "Content-Length");
    _logger_debug("GetDefinitions for %s is Complete with Result(Failure, Response Body is Empty, Content-Length:\"%s\").",
                  identification(), length);
    return std::nullopt;
  }
  _logger_debug("GetDefinitions for %s resulted in Success with Description(Content Returned).", identification());
  return reply;
}

void CuePrefilteringProviderInstrument::_detect_malformed_jsonpath(const Json& definitions) {
  if (!definitions.is_array()) throw TypeError("definitions are not a list");
  for (const Json& definition : definitions) {
    if (!definition.is_object()) throw TypeError("a definition is not a mapping");
    const auto groups_it = definition.find("Groups");
    if (groups_it == definition.end()) continue;
    for (const Json& group : *groups_it) {
      if (!group.is_object()) throw TypeError("a group is not a mapping");
      const auto path_it = group.find("JsonPath");
      const std::string path = path_it == group.end() ? "" : path_it->get<std::string>();
      if (path.starts_with("$")) continue;
      const auto id = definition.find("Id");
      const auto name = definition.find("FriendlyName");
      _logger_debug("Update for %s Progressing with Comment(Detected a malformated JsonPath::%s in Definition::%s::%s).",
                    identification(), path, id == definition.end() ? Json("<id unknown>") : *id,
                    name == definition.end() ? Json("<name unknown>") : *name);
    }
  }
}

double CuePrefilteringProviderInstrument::_update() {
  Json max_json;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    max_json = _max_interval_seconds;
  }
  // An unusable maximum still leaves the chain a finite wait, and no
  // maximum makes the chain refresh sooner than the floor.
  const double max_seconds = max_interval_floor_.apply(max_json.is_number() ? max_json.get<double>() : 43200.0,
                                                       *this, identification());
  try {
    _logger_debug("Update for %s Progressing.", identification());
    const std::optional<ObelonServerResponse> reply = _get_definitions();
    if (!reply) {
      _logger_debug("Update for %s is Complete with Result(No Update) and NextInterval(MaxInterval:\"%s Seconds\").",
                    identification(), max_json);
      return max_seconds;
    }
    const std::optional<std::string> etag = header_value_or_none(reply->response_headers, "ETag");
    _logger_debug("Update for %s Progressing with Details(New LastETag:\"%s\").", identification(), etag);
    Json parsed;
    bool loaded = false;
    try {
      parsed = json_loads(*reply->response_body);
      loaded = py_truthy(parsed);
    } catch (const std::exception&) {
    }
    if (!loaded) {
      _logger_debug(
          "Update for %s is Complete with Result(No Update, JsonLoadStr Failed) and NextInterval(MaxInterval:\"%s Seconds\").",
          identification(), max_json);
      return max_seconds;
    }
    try {
      _detect_malformed_jsonpath(parsed);
    } catch (...) {
    }
    const Json copy_path = settings->get("qor.Application.CuePrefiltering.Definitions.Path");
    if (py_truthy(copy_path)) storagefiles::write_file_atomically(host_path(qor::py_str(copy_path)), json_dumps(parsed));
    _publish_definitions(parsed);
    // Stored only once the list is in use: a tag stored for a list that was
    // not taken would turn every later download into a 304.
    if (etag && !etag->empty()) settings->set("qor.Application.CuePrefiltering.Definitions.LastETag", *etag);
    // The reply's lifetime counts from its receipt, now: a server clock
    // behind or ahead of the agent's shortens or stretches nothing.
    const auto lifetime = try_get_cache_lifetime_from_headers(reply->response_headers, utc_clock_.get());
    if (!lifetime) {
      _logger_debug(
          "Update for %s is Complete with NextInterval(MaxInterval:\"%s Seconds\", Empty Expiration from Headers).",
          identification(), max_json);
      return max_seconds;
    }
    const double interval = std::chrono::duration<double>(*lifetime).count();
    if (interval < kMinRefreshIntervalSeconds) {
      _logger_debug("Update for %s is Complete with NextInterval(MinInterval:\"%s Seconds\", ExpInterval:\"%s Seconds\").",
                    identification(), kMinRefreshIntervalSeconds, interval);
      return kMinRefreshIntervalSeconds;
    }
    if (interval > max_seconds) {
      _logger_debug("Update for %s is Complete with NextInterval(MaxInterval:\"%s Seconds\").", identification(),
                    max_json);
      return max_seconds;
    }
    _logger_debug("Update for %s is Complete with NextInterval(ExpInterval:\"%s Seconds\").", identification(),
                  interval);
    return interval;
  } catch (const std::exception& e) {
    _logger_exception(
        "Update for %s is Complete with Result(UnexpectedException:\"%s\") and NextInterval(MaxInterval:\"%s Seconds\").",
        identification(), e, max_json);
    return max_seconds;
  }
}

std::optional<Json> CuePrefilteringProviderInstrument::_query_all(const CueSchema& cue) {
  _logger_verbose("QueryAll for %s Progressing.", identification());
  Json disable_matching;
  std::shared_ptr<const Json> defs;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    disable_matching = _disable_matching;
    defs = _definitions;
  }
  const std::function<std::string()> hostname_source = hostname_source_.get();
  if (py_truthy(disable_matching)) {
    _logger_debug("QueryAll for %s is Complete with Result(Matching Disabled).", identification());
    return std::nullopt;
  }
  if (!defs || !py_truthy(*defs)) {
    _logger_debug("QueryAll for %s is Complete with Result(No Prefilters).", identification());
    return std::nullopt;
  }
  if (!defs->is_array()) throw TypeError("the prefilter definitions are not a list");
  std::vector<const Json*> enabled;
  for (const Json& definition : *defs) {
    if (!definition.is_object()) throw AttributeError("a prefilter definition is not a mapping");
    const auto it = definition.find("Enabled");
    if (it != definition.end() && py_truthy(*it)) enabled.push_back(&definition);
  }
  if (enabled.empty()) {
    _logger_debug("QueryAll for %s is Complete with Result(No Enabled Prefilters).", identification());
    return std::nullopt;
  }
  // Read back from the cue's own JSON text, so the pseudo-event holds
  // exactly what leaves the agent.
  const Json parsed = json_loads(cue.as_json());
  const Json& cue_map = parsed.at(0);
  if (!cue_map.is_object()) throw TypeError("the cue is not a mapping");
  const auto data_it = cue_map.find("data");
  if (data_it == cue_map.end() || !py_truthy(*data_it)) {
    _logger_debug("QueryAll for %s is Complete with Result(Empty EventData).", identification());
    return std::nullopt;
  }
  const auto facility_it = cue_map.find("facility");
  if (facility_it == cue_map.end() || !py_truthy(*facility_it)) {
    _logger_debug("QueryAll for %s is Complete with Result(Missing Facility).", identification());
    return std::nullopt;
  }
  if (!facility_it->is_string()) throw TypeError("the cue's facility is not a text");
  const std::string& facility = facility_it->get_ref<const std::string&>();
  const std::vector<const Json*> current = filter_definitions_by_event_type(facility, enabled);
  if (current.empty()) {
    _logger_debug("QueryAll for %s is Complete with Result(No Facility:\"%s\" Matching Prefilters).",
                  identification(), facility);
    return std::nullopt;
  }
  Json pseudo_event = Json::object();
  pseudo_event["Hostname"] = hostname_source();
  pseudo_event["Data"] = *data_it;
  JsonPathLookupCache cache;
  for (const Json* definition : current) {
    try {
      const auto groups_it = definition->find("Groups");
      const Json groups = groups_it == definition->end() ? Json::array() : *groups_it;
      if (!py_truthy(groups)) {
        _logger_exception(
            "QueryAll for %s Progressing with LastStep(MatchPrefilter:\"%s\") and LastStepResult(Empty Groups).",
            identification(), *definition);
        continue;
      }
      if (!groups.is_array()) throw TypeError("'Groups' is not a list");
      // Items naming the same path pool their patterns; paths keep the
      // order of their first appearance.
      std::vector<std::pair<Json, std::vector<Json>>> by_path;
      for (const Json& item : groups) {
        if (!item.is_object()) throw AttributeError("a group item is not a mapping");
        const auto path_it = item.find("JsonPath");
        const auto regex_it = item.find("Regexes");
        const Json path = path_it == item.end() ? Json(nullptr) : *path_it;
        const Json pattern = regex_it == item.end() ? Json(nullptr) : *regex_it;
        if (path.is_structured()) throw TypeError("unhashable type: '" + std::string(path.type_name()) + "'");
        auto slot = std::find_if(by_path.begin(), by_path.end(), [&](const auto& e) { return e.first == path; });
        if (slot == by_path.end()) {
          by_path.emplace_back(path, std::vector<Json>{pattern});
        } else {
          slot->second.push_back(pattern);
        }
      }
      bool all = true;
      for (const auto& [path, patterns] : by_path) {
        if (!all_jsonpaths_are_matched(*this, pseudo_event, path, patterns, cache)) {
          all = false;
          break;
        }
      }
      if (all) {
        _logger_verbose("QueryAll for %s is Complete with Result(MatchedPrefilter:\"%s\").", identification(),
                        *definition);
        return *definition;
      }
    } catch (const std::exception& e) {
      _logger_exception(
          "QueryAll for %s Progressing with LastStep(MatchPrefilter:\"%s\") and LastStepResult(UnexpectedException:\"%s\").",
          identification(), *definition, e);
    }
  }
  _logger_verbose("QueryAll for %s is Complete with Result(No Match).", identification());
  return std::nullopt;
}

std::optional<Json> CuePrefilteringProviderInstrument::find_match(const CuePtr& cue) {
  _logger_verbose("Apply for %s Progressing.", identification());
  std::optional<Json> definition;
  try {
    if (!cue) throw AttributeError("'NoneType' object has no attribute 'as_json'");
    definition = _query_all(*cue);
  } catch (const std::exception& e) {
    _logger_exception("Apply for %s is Complete with Result(UnexpectedException:\"%s\").", identification(), e);
    return std::nullopt;
  }
  if (!definition || !py_truthy(*definition)) {
    _logger_verbose("Apply for %s is Complete with Result(Prefilter Match Not Found).", identification());
    return std::nullopt;
  }
  const auto id = definition->find("Id");
  const auto name = definition->find("FriendlyName");
  _logger_debug("Apply for %s is Complete with Result(Prefilter Match Found, with Id:\"%s\" and FriendlyName:\"%s\").",
                identification(), id == definition->end() ? Json(nullptr) : *id,
                name == definition->end() ? Json(nullptr) : *name);
  // One line for each destination that did not take the cue, written once
  // every writer has run: a stop that cuts a later exchange keeps the cue,
  // and a kept cue is no loss.
  std::vector<std::pair<std::string, std::string>> refusals;
  const auto count_refusals = [&] {
    for (const auto& [writer, outcome] : refusals) {
      const std::uint64_t count = destination_refusals_.fetch_add(1) + 1;
      _logger().log(ERROR,
                    "Apply for %s dropped a claimed Cue that %s refused with Result(%s) and Cue(%s), Count(%i) so far.",
                    identification(), writer, outcome, cue->summary(), count);
    }
  };
  // A stable copy: a begin meanwhile does not change the list under us.
  const std::vector<std::shared_ptr<PrefilteredCueWriter>> writers = destination_handlers();
  for (std::size_t i = 0; i < writers.size(); ++i) {
    try {
      (*writers[i])(*cue);
    } catch (const CueDestinationRefused& refused) {
      refusals.emplace_back(writers[i]->identification(), refused.what());
    } catch (const CueDestinationStopped&) {
      _logger_debug("Apply for %s is Complete with Result(Destination Cut by the Stop, Cue Kept).", identification());
      return std::nullopt;
    } catch (const std::exception& error) {
      // Any other failure (the standard-output writer's) ends the call and
      // reaches the caller: the writers after it do not get the cue either.
      const std::string failed = writers[i]->identification();
      refusals.emplace_back(failed, error.what());
      for (std::size_t later = i + 1; later < writers.size(); ++later) {
        refusals.emplace_back(writers[later]->identification(), "Not Called after the Failure of " + failed);
      }
      count_refusals();
      throw;
    }
  }
  count_refusals();
  return definition;
}

}  // namespace qor

#include "settings/qor_ObelonAgentSettings.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/qor_json.hpp"
#include "core/qor_InstrumentAbstract.hpp"
#include "settings/qor_server_enrolment.hpp"
#include "storage/qor_storagefiles.hpp"

namespace qor {

namespace {

constexpr std::string_view kSslSecureKey = "qor.Application.Ssl.Secure";
constexpr std::string_view kSslContextKey = "qor.Application.Ssl.Context";
constexpr auto kCleanInterval = std::chrono::seconds(60);

std::string cleft_text(const std::vector<std::string>& cleft) {
  std::string text = "(";
  for (std::size_t i = 0; i < cleft.size(); ++i) {
    if (i) text += ", ";
    text += py_str_repr(cleft[i]);
  }
  if (cleft.size() == 1) text += ",";
  return text + ")";
}

std::vector<std::string> split_path(std::string_view path_name) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (true) {
    const auto dot = path_name.find('.', start);
    segments.emplace_back(path_name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return segments;
}

// Python's ordering of two override values; nullopt where Python's `<`
// would raise (a mapping, None beside a value, a number beside a text).
std::optional<int> compare_override_values(const Json& a, const Json& b) {
  auto numeric = [](const Json& v) { return v.is_number() || v.is_boolean(); };
  if (numeric(a) && numeric(b)) {
    auto as_long_double = [](const Json& v) -> long double {
      if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
      if (v.is_number_unsigned()) return static_cast<long double>(v.get<std::uint64_t>());
      if (v.is_number_integer()) return static_cast<long double>(v.get<std::int64_t>());
      return static_cast<long double>(v.get<double>());
    };
    const long double x = as_long_double(a), y = as_long_double(b);
    return x < y ? -1 : (y < x ? 1 : 0);
  }
  if (a.is_string() && b.is_string()) {
    // UTF-8 byte order is code point order.
    const int c = a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (a.is_array() && b.is_array()) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] == b[i]) continue;
      return compare_override_values(a[i], b[i]);
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
  }
  return std::nullopt;
}

std::string md5_upper_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr) != 1) {
    throw RuntimeError("MD5 digest is not available");
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0F];
  }
  return hex;
}

}  // namespace

// ---- errors ----------------------------------------------------------------

PathLookupError::PathLookupError(std::string fullpath_, std::vector<std::string> cleft_)
    : KeyError("(fullpath=" + fullpath_ + ", cleft=" + cleft_text(cleft_) + ")"),
      fullpath(std::move(fullpath_)),
      cleft(std::move(cleft_)) {}

SettingResolutionError::SettingResolutionError(const std::string& path_name_, std::exception_ptr cause_)
    : PyError("path_name(" + path_name_ + ")"), path_name(path_name_), cause(std::move(cause_)) {}

std::string SettingResolutionError::cause_text() const {
  if (!cause) return "";
  try {
    std::rethrow_exception(cause);
  } catch (const std::exception& e) {
    return exception_type_name(e) + ": " + e.what();
  } catch (...) {
    return "unknown error";
  }
}

bool SettingResolutionError::cause_is_not_this_platform() const {
  if (!cause) return false;
  try {
    std::rethrow_exception(cause);
  } catch (const NotThisPlatformError&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::optional<IsoDateTime> read_iso_datetime(std::string_view text) {
  using namespace std::chrono;
  std::string value(text);
  if (value.size() > 10 && value[10] == ' ') value[10] = 'T';
  if (!value.empty() && (value.back() == 'Z' || value.back() == 'z')) value.back() = '+', value += "00:00";
  const auto is_digits = [&](std::size_t at, std::size_t count) {
    return at + count <= value.size() &&
           std::all_of(value.begin() + static_cast<std::ptrdiff_t>(at),
                       value.begin() + static_cast<std::ptrdiff_t>(at + count), [](char c) { return c >= '0' && c <= '9'; });
  };
  const auto is = [&](std::size_t at, char c) { return at < value.size() && value[at] == c; };
  const auto number = [&](std::size_t at, std::size_t count) {
    int n = 0;
    for (std::size_t i = at; i < at + count; ++i) n = n * 10 + (value[i] - '0');
    return n;
  };
  if (!(is_digits(0, 4) && is(4, '-') && is_digits(5, 2) && is(7, '-') && is_digits(8, 2) && is(10, 'T') &&
        is_digits(11, 2) && is(13, ':') && is_digits(14, 2) && is(16, ':') && is_digits(17, 2))) {
    return std::nullopt;
  }
  const year_month_day date{year(number(0, 4)), month(static_cast<unsigned>(number(5, 2))),
                            day(static_cast<unsigned>(number(8, 2)))};
  const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  sys_time<microseconds> time = sys_days(date) + hours(hour) + minutes(minute) + seconds(second);

  std::size_t at = 19;
  if (is(at, '.')) {
    std::size_t digits = 0;
    while (digits <= 6 && is_digits(at + 1 + digits, 1)) ++digits;
    if (digits == 0 || digits > 6) return std::nullopt;
    int micros = number(at + 1, digits);
    for (std::size_t i = digits; i < 6; ++i) micros *= 10;
    time += microseconds(micros);
    at += 1 + digits;
  }
  const bool has_offset = at < value.size();
  if (has_offset) {
    if (!(is(at, '+') || is(at, '-')) || !is_digits(at + 1, 2)) return std::nullopt;
    const bool west = value[at] == '-';
    minutes offset = hours(number(at + 1, 2));
    at += 3;
    if (is(at, ':')) {
      if (!is_digits(at + 1, 2) || number(at + 1, 2) > 59) return std::nullopt;
      offset += minutes(number(at + 1, 2));
      at += 3;
    }
    if (at != value.size() || offset > hours(24)) return std::nullopt;
    // The local time less its offset is UTC.
    time -= west ? -offset : offset;
  }
  return IsoDateTime{time, has_offset};
}

ExpirationDateTime parse_expiration_datetime(std::string_view text) {
  const std::optional<IsoDateTime> read = read_iso_datetime(text);
  if (!read) throw ValueError("Invalid isoformat string: " + py_str_repr(text));
  return ExpirationDateTime(read->time);
}

const SettingsNode* SettingsNode::child(std::string_view segment) const {
  for (const auto& [name, node] : children) {
    if (name == segment) return node.get();
  }
  return nullptr;
}

// ---- construction ----------------------------------------------------------

ObelonAgentSettings::ObelonAgentSettings(UtcClock utc_clock) : utc_clock_(std::move(utc_clock)) {
  build_resolution_dict();
  change_reception_handler_ = [](ObelonAgentSettings&, const std::string&, const SettingValue&) {};
  local_overrides_last_clean_ = now();
  hold_fixed_files();
}

ObelonAgentSettings::~ObelonAgentSettings() = default;

std::chrono::system_clock::time_point ObelonAgentSettings::now() const {
  return utc_clock_ ? utc_clock_() : std::chrono::system_clock::now();
}

void ObelonAgentSettings::add_default(std::string_view full_key, std::function<SettingValue()> resolver,
                                      std::optional<PathShape> path_shape, bool path_read) {
  SettingsNode* node = resolution_dict_.get();
  for (const std::string& segment : split_path(full_key)) {
    SettingsNode* next = const_cast<SettingsNode*>(node->child(segment));
    if (!next) {
      node->children.emplace_back(segment, std::make_unique<SettingsNode>());
      next = node->children.back().second.get();
    }
    node = next;
  }
  node->resolver = std::move(resolver);
  node->path_read = path_read;
  if (path_shape) path_valued_keys_.emplace_back(full_key);
  node->path_shape = std::move(path_shape);
}

// ---- the tree walk and the item read ---------------------------------------

const SettingsNode& ObelonAgentSettings::get_resolver(const std::vector<std::string>& path_list,
                                                      std::string_view path_name) const {
  const SettingsNode* node = resolution_dict_.get();
  for (const std::string& segment : path_list) {
    if (node->is_leaf()) {
      throw TypeError("path_name(" + std::string(path_name) + ") continues below a setting at segment " +
                      py_str_repr(segment));
    }
    const SettingsNode* next = node->child(segment);
    if (!next) {
      std::string fullpath;
      for (std::size_t i = 0; i < path_list.size(); ++i) fullpath += (i ? "." : "") + path_list[i];
      throw PathLookupError(fullpath, {segment});
    }
    node = next;
  }
  return *node;
}

const SettingsNode* ObelonAgentSettings::find_node(std::string_view path_name) const {
  const SettingsNode* node = resolution_dict_.get();
  for (const std::string& segment : split_path(path_name)) {
    if (node->is_leaf()) return nullptr;
    node = node->child(segment);
    if (!node) return nullptr;
  }
  return node;
}

SettingValue ObelonAgentSettings::read_item_locked(const std::string& path_name) {
  if (auto it = stored_.find(path_name); it != stored_.end()) return it->second;
  const SettingsNode& node = get_resolver(split_path(path_name), path_name);
  if (node.is_leaf()) {
    SettingValue value;
    try {
      value = node.resolver();
    } catch (...) {
      throw SettingResolutionError(path_name, std::current_exception());
    }
    stored_[path_name] = value;  // kept without calling the change hook
    return value;
  }
  if (node.children.empty()) return {};
  Json mapping = Json::object();
  for (const auto& [segment, child] : node.children) {
    SettingValue value;
    try {
      value = read_item_locked(path_name + "." + segment);
    } catch (const SettingResolutionError& e) {
      // A default that only another platform's agent can produce must not
      // make every prefix read above it fail; it stays unresolved.
      if (!e.cause_is_not_this_platform()) throw;
    }
    mapping[segment] = value.is_opaque() ? Json(nullptr) : value.json();
  }
  return mapping;
}

SettingValue ObelonAgentSettings::get_item(std::string_view path_name) {
  std::lock_guard guard(lock_);
  return read_item_locked(std::string(path_name));
}

// ---- get and the local overrides --------------------------------------------

std::optional<Json> ObelonAgentSettings::override_value_locked(std::string_view path_name) const {
  const auto it = local_overrides_.find(path_name);
  if (it == local_overrides_.end() || it->second.empty()) return std::nullopt;
  const auto& pairs = it->second;
  // The earliest expiration wins; equal expirations are ordered by value.
  ExpirationDateTime earliest = pairs.front().first;
  for (const auto& pair : pairs) earliest = std::min(earliest, pair.first);
  const Json* winner = nullptr;
  for (const auto& [expiration, value] : pairs) {
    if (expiration != earliest) continue;
    if (!winner) {
      winner = &value;
      continue;
    }
    const auto order = compare_override_values(value, *winner);
    if (!order) return std::nullopt;  // cannot be ordered: the map's value is read
    if (*order < 0) winner = &value;
  }
  return *winner;
}

SettingValue ObelonAgentSettings::get_value(std::string_view path_name, const SettingValue& default_value,
                                            bool allow_override) {
  if (allow_override) {
    std::lock_guard guard(lock_);
    const auto current = now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(current - local_overrides_last_clean_);
    if (elapsed >= kCleanInterval) clean_locked(current);
    if (auto value = override_value_locked(path_name)) {
      return value->is_null() ? default_value : SettingValue(std::move(*value));
    }
  }
  SettingValue value = get_item(path_name);
  return value.is_none() ? default_value : value;
}

Json ObelonAgentSettings::get(std::string_view path_name, const Json& default_value, bool allow_override) {
  const SettingValue value = get_value(path_name, SettingValue(default_value), allow_override);
  if (value.is_opaque()) {
    throw TypeError("Setting " + std::string(path_name) + " holds a " + value.type_name() +
                    ", which has no JSON form");
  }
  return value.json();
}

std::shared_ptr<const TlsClientContext> ObelonAgentSettings::get_ssl_context() {
  const SettingValue value = get_value(kSslContextKey);
  auto context = value.as<TlsClientContext>();
  if (!context) {
    throw TypeError("Setting " + std::string(kSslContextKey) + " holds a " + value.type_name() +
                    ", not a TLS client context");
  }
  return context;
}

void ObelonAgentSettings::clean_locked(std::chrono::system_clock::time_point current) {
  local_overrides_last_clean_ = current;
  std::map<std::string, std::vector<std::pair<ExpirationDateTime, Json>>, std::less<>> kept;
  for (const auto& [key, pairs] : local_overrides_) {
    std::vector<std::pair<ExpirationDateTime, Json>> alive;
    for (const auto& pair : pairs) {
      if (pair.first >= current) alive.push_back(pair);
    }
    if (!alive.empty()) kept.emplace(key, std::move(alive));
  }
  local_overrides_ = std::move(kept);
}

void ObelonAgentSettings::clean_local_overrides(std::optional<std::chrono::system_clock::time_point> current) {
  std::lock_guard guard(lock_);
  clean_locked(current ? *current : now());
}

std::chrono::system_clock::time_point ObelonAgentSettings::local_overrides_last_clean() const {
  std::lock_guard guard(lock_);
  return local_overrides_last_clean_;
}

std::vector<std::pair<ExpirationDateTime, Json>> ObelonAgentSettings::local_overrides_of(
    std::string_view path_name) const {
  std::lock_guard guard(lock_);
  const auto it = local_overrides_.find(path_name);
  return it == local_overrides_.end() ? std::vector<std::pair<ExpirationDateTime, Json>>{} : it->second;
}

void ObelonAgentSettings::affix_local_override(std::string_view path_name, Json valu, ExpirationDateTime expiration) {
  const std::string key(path_name);
  {
    std::lock_guard guard(lock_);
    affix_locked(key, valu, expiration);
  }
  call_change_hook(key, SettingValue(std::move(valu)));
}

void ObelonAgentSettings::affix_locked(const std::string& key, const Json& valu, ExpirationDateTime expiration) {
  auto& pairs = local_overrides_[key];
  const bool held = std::any_of(pairs.begin(), pairs.end(), [&](const auto& pair) {
    return pair.first == expiration && pair.second == valu;
  });
  if (!held) pairs.emplace_back(expiration, valu);
  clean_locked(now());
}

// ---- storing ----------------------------------------------------------------

void ObelonAgentSettings::call_change_hook(const std::string& path_name, const SettingValue& valu) {
  ChangeReceptionHandler handler;
  {
    std::lock_guard guard(lock_);
    handler = change_reception_handler_;
  }
  if (!handler) return;
  try {
    handler(*this, path_name, valu);
  } catch (...) {
    // The hook's failures never reach the storing caller.
  }
}

void ObelonAgentSettings::set(std::string_view path_name, SettingValue value) {
  const std::string key(path_name);
  {
    std::lock_guard guard(lock_);
    stored_[key] = value;
  }
  call_change_hook(key, value);
}

namespace {

// The filter lists of process branch detection: each must be a list of
// texts, or its filter would fail on every record it meets. A whitelist may
// also be null, which counts as empty; a null blacklist is no list.
struct TextListKey {
  std::string_view key;
  bool null_is_empty;
};
constexpr TextListKey kTextListKeys[] = {
    {"qor.Filtering.OutboundConnections.RemoteAddressWhitelist", true},
    {"qor.Filtering.OutboundConnections.ProcessBinaryBlacklist", false},
    {"qor.Filtering.OutboundConnections.ProcessCommandWhitelist", true},
    {"qor.Filtering.OutboundConnections.ParentProcessBinaryBlacklist", false},
    {"qor.Filtering.OutboundConnections.ChildProcessBinaryWhitelist", true},
    {"qor.Filtering.ProcessAuditing.ProcessBinaryNameBlacklist", false},
};

bool is_text_list(const Json& value, bool null_is_empty) {
  if (value.is_null()) return null_is_empty;
  return value.is_array() && std::all_of(value.begin(), value.end(), [](const Json& entry) { return entry.is_string(); });
}

constexpr std::string_view kPrefilterDestinationsKey = "qor.Application.CuePrefiltering.Destinations";
constexpr std::string_view kOutsideTheSiteDirectories = "Not a Path Inside the Site Directories";
constexpr std::string_view kPathInUse = "A Path the Agent Already Uses";

// The path a "file://" destination of the cue prefilter names, a leading
// "~" taken from HOME ("" when HOME is unset, which no check accepts); none
// for a destination of another kind.
std::optional<std::string> prefilter_file_path(const std::string& text) {
  if (!text.starts_with("file://")) return std::nullopt;
  std::string path = text.substr(7);
  if (path == "~" || path.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (!home) return std::string();
    path = std::string(home) + path.substr(1);
  }
  return path;
}

// A destinations value: a list of entries, or one entry on its own.
std::vector<Json> prefilter_entries(const Json& value) {
  if (value.is_array()) return std::vector<Json>(value.begin(), value.end());
  return {value};
}

// A "file://" destination names a path that must lie inside the site
// directories; other entries name no path, but each must be text, or every
// start of the prefilter fails.
bool prefilter_destination_ok(const Json& entry) {
  if (!entry.is_string()) return false;
  const std::optional<std::string> path = prefilter_file_path(entry.get_ref<const std::string&>());
  return !path || is_confined_to_site_directories(*path);
}

}  // namespace

namespace {

// Local override files: "*.also" in the site data directory.
constexpr std::string_view kOverrideFileSuffix = ".also";
constexpr std::string_view kTemporaryInfix = ".tmp-";
constexpr std::string_view kNotAFilePath = "Not a Path to a File";

// A prefilter's file rotates as the agent's log does.
const PathShape& prefilter_file_shape() {
  static const PathShape shape = [] {
    PathShape rotated = PathShape::a_file();
    rotated.numbered_copies = true;
    return rotated;
  }();
  return shape;
}

bool is_number_text(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The last segment of a path, lexically normal and folded: the name as a
// volume that ignores case and normalisation compares it.
std::string folded_name(const std::string& path) {
  std::string name = std::filesystem::path(path).lexically_normal().filename().string();
  if (name.empty()) name = std::filesystem::path(path).lexically_normal().parent_path().filename().string();
  return fold_as_volume_name(name);
}

std::string folder_of(const std::string& path) {
  std::string normal = std::filesystem::path(path).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return path_directory_part(normal);
}

bool beside(const std::string& path, const std::string& other) {
  return names_same_host_path(folder_of(path), folder_of(other));
}

// Whether `name` is "<base>.<number>", as rotation numbers the copies of a
// file.
bool is_numbered_copy_name(std::string_view name, std::string_view base) {
  return name.size() > base.size() + 1 && name.starts_with(base) && name[base.size()] == '.' &&
         is_number_text(name.substr(base.size() + 1));
}

// Whether `path` is one of the names that `shape` places beside a file at
// `held`: a numbered copy, a suffixed name, a companion.
bool is_beside_name_of(const PathShape& shape, const std::string& path, const std::string& held) {
  if (path.empty() || held.empty()) return false;
  const std::string name = folded_name(path);
  const std::string base = folded_name(held);
  bool named = shape.numbered_copies && is_numbered_copy_name(name, base);
  // A suffixed name has numbered copies too: a fresh name for a tree that
  // stood there before.
  for (const std::string& suffix : shape.suffixes) {
    const std::string suffixed = base + fold_as_volume_name(suffix);
    named = named || name == suffixed || is_numbered_copy_name(name, suffixed);
  }
  for (const std::string& companion : shape.companions) {
    const std::string folded = fold_as_volume_name(companion);
    named = named || name == folded || is_numbered_copy_name(name, folded);
  }
  for (const std::string& prefix : shape.companion_prefixes) {
    named = named || name.starts_with(fold_as_volume_name(prefix));
  }
  return named && beside(path, held);
}

// Whether `path` is, or lies inside, one of the names that `shape` places
// beside `held`: the holder moves or removes each such name as a whole
// tree, with whatever lies inside it.
bool is_or_lies_in_beside_name_of(const PathShape& shape, const std::string& path, const std::string& held) {
  if (path.empty() || held.empty()) return false;
  std::filesystem::path at = std::filesystem::path(path).lexically_normal();
  if (!at.has_filename()) at = at.parent_path();
  for (; at.has_relative_path(); at = at.parent_path()) {
    if (is_beside_name_of(shape, at.string(), held)) return true;
  }
  return false;
}

// Whether `names` (a holding by name) names `path` or a folder it lies in: a
// path inside a file the agent keeps would take that file's name for a
// folder, and one inside a folder it keeps would lie among its files.
bool is_or_lies_in_named(const std::function<bool(const std::string&)>& names, const std::string& path) {
  std::filesystem::path at = std::filesystem::path(path).lexically_normal();
  if (!at.has_filename()) at = at.parent_path();
  for (; at.has_relative_path(); at = at.parent_path()) {
    if (names(at.string())) return true;
  }
  return false;
}

// Whether a path ends in a name, as a file's path must: "<folder>/" and
// "<folder>/." name the folder.
bool ends_in_a_name(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  return !name.empty() && name != ".";
}

bool is_override_file(const std::string& path) {
  const std::string name = folded_name(path);
  return !name.empty() && name.front() != '.' && name.ends_with(kOverrideFileSuffix) &&
         names_same_host_path(folder_of(path), get_site_data_path());
}

// Whether `path` has a name that a whole-file write of some file uses for its
// temporary file: "<name>.tmp-<pid>-<number>".
bool is_temporary_write_name(const std::string& path) {
  const std::string name = folded_name(path);
  const std::size_t infix = name.rfind(kTemporaryInfix);
  return infix != std::string::npos && infix > 0 &&
         storagefiles::is_temporary_name_for(name, std::string_view(name).substr(0, infix));
}

// How values of two keys stand to each other by design: as their defaults
// do. A "file://" destination (an empty default) is a file that lies in a
// site directory, so only a key whose default is a site directory itself
// holds it by design.
PathRelation designed_relation(const std::string& own_default, const std::string& other_default) {
  const auto is_site_directory = [](const std::string& path) {
    return lexical_path_relation(path, get_site_data_path()) == PathRelation::kSame ||
           lexical_path_relation(path, get_site_logs_path()) == PathRelation::kSame;
  };
  if (own_default.empty()) return is_site_directory(other_default) ? PathRelation::kInside : PathRelation::kUnrelated;
  if (other_default.empty()) return is_site_directory(own_default) ? PathRelation::kHolds : PathRelation::kUnrelated;
  return lexical_path_relation(own_default, other_default);
}

std::string text_of(const std::optional<Json>& value) {
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// The reason of a refusal for a path that `holder` holds.
std::string in_use_by(const std::string& holder) { return std::string(kPathInUse) + " (" + holder + ")"; }

}  // namespace

void ObelonAgentSettings::hold_fixed_files() {
  const auto by_name = [this](std::string holder, std::function<bool(const std::string&)> names) {
    fixed_holds_.push_back(path_register_.hold(HeldPath{std::move(holder), std::string(), PathShape{}, std::move(names)}));
  };
  by_name("the enrolment record",
          [](const std::string& path) { return names_same_host_path(path, default_server_enrolment_path()); });
  by_name("the start-up log", [](const std::string& path) {
    return names_same_host_path(path, get_site_logs_path(std::string(kStartupLogFileName)));
  });
  by_name("the agent lock", [](const std::string& path) {
    return names_same_host_path(path, get_site_data_path(std::string(kAgentLockFileName)));
  });
  // The installed program's folder and everything in it: a value there
  // would replace or move the agent itself. (Only the data folder itself,
  // a site directory, holds it.)
  by_name("the agent's program", [](const std::string& path) {
    const PathRelation relation = host_path_relation(path, get_site_data_path("bin"));
    return relation == PathRelation::kSame || relation == PathRelation::kInside;
  });
  by_name("a local override file", is_override_file);
  by_name("a temporary file of a whole-file write", is_temporary_write_name);
}

std::optional<PathShape> ObelonAgentSettings::path_shape_of(std::string_view path_name) const {
  if (path_name == kPrefilterDestinationsKey) return prefilter_file_shape();
  const SettingsNode* node = find_node(path_name);
  if (!node || !node->is_leaf()) return std::nullopt;
  return node->path_shape;
}

PathRegister::Hold ObelonAgentSettings::hold_path(std::string_view path_name, std::string path) {
  return path_register_.hold(
      HeldPath{std::string(path_name), std::move(path), path_shape_of(path_name).value_or(PathShape{}), nullptr});
}

std::optional<Json> ObelonAgentSettings::default_json_quietly(const std::string& path_name) const {
  const SettingsNode* node = find_node(path_name);
  if (!node || !node->is_leaf()) return std::nullopt;
  try {
    const SettingValue value = node->resolver();
    if (value.is_opaque()) return std::nullopt;
    return value.json();
  } catch (...) {
    return std::nullopt;  // a default only another platform's agent has
  }
}

std::vector<Json> ObelonAgentSettings::values_held_locked(const std::string& path_name) const {
  std::vector<Json> values;
  if (const auto it = stored_.find(path_name); it != stored_.end() && !it->second.is_opaque()) {
    values.push_back(it->second.json());
  }
  if (const auto it = local_overrides_.find(path_name); it != local_overrides_.end()) {
    for (const auto& pair : it->second) values.push_back(pair.second);
  }
  return values;
}

std::vector<HeldPath> ObelonAgentSettings::paths_held_by_others(std::string_view path_name) const {
  std::lock_guard guard(lock_);
  // What the agent's parts hold now, under fixed names or as they took a
  // key's value (which that key may no longer give).
  std::vector<HeldPath> held;
  for (HeldPath& registered : path_register_.held()) {
    if (registered.holder != path_name) held.push_back(std::move(registered));
  }
  // What every other key's values and default name: a part takes them at
  // its next start.
  for (const std::string& other : path_valued_keys_) {
    if (other == path_name) continue;
    const SettingsNode* node = find_node(other);
    if (!node->path_read) continue;  // nothing reads it: it keeps no file
    std::vector<Json> values = values_held_locked(other);
    if (std::optional<Json> default_value = default_json_quietly(other)) values.push_back(std::move(*default_value));
    const std::size_t first = held.size();
    for (const Json& value : values) {
      if (!value.is_string() || value.get_ref<const std::string&>().empty()) continue;
      const std::string& text = value.get_ref<const std::string&>();
      // A kept default is stored too: each text once.
      const auto same_text = [&](const HeldPath& h) { return h.path == text; };
      if (std::none_of(held.begin() + static_cast<std::ptrdiff_t>(first), held.end(), same_text)) {
        held.push_back(HeldPath{other, text, *node->path_shape, nullptr});
      }
    }
  }
  if (path_name == kPrefilterDestinationsKey) return held;
  // The key's default names no file.
  for (const Json& value : values_held_locked(std::string(kPrefilterDestinationsKey))) {
    for (const Json& entry : prefilter_entries(value)) {
      if (!entry.is_string()) continue;
      const std::optional<std::string> path = prefilter_file_path(entry.get_ref<const std::string&>());
      if (path && !path->empty()) {
        held.push_back(HeldPath{std::string(kPrefilterDestinationsKey), *path, prefilter_file_shape(), nullptr});
      }
    }
  }
  return held;
}

std::optional<std::string> ObelonAgentSettings::holder_of_path(std::string_view path_name, const std::string& path,
                                                               const std::vector<HeldPath>& held) const {
  const std::optional<PathShape> own_shape = path_shape_of(path_name);
  const auto default_of = [this](const std::string& key) {
    return is_path_valued(key) ? text_of(default_json_quietly(key)) : std::string();
  };
  const std::string own_default = default_of(std::string(path_name));
  const HostPath value(path);
  for (const HeldPath& other : held) {
    if (other.names) {
      if (is_or_lies_in_named(other.names, path)) return other.holder;
      continue;
    }
    // Keys whose defaults coincide or nest keep that relation wherever they
    // move: the debug logs and the exports share one folder, the site data
    // folder holds the other data paths.
    const PathRelation relation = value.relation_to(HostPath(other.path));
    if (relation != PathRelation::kUnrelated && relation != designed_relation(own_default, default_of(other.holder))) {
      return other.holder;
    }
    // What each keeps beside its file under names of its own.
    if (is_or_lies_in_beside_name_of(other.shape, path, other.path) ||
        (own_shape && is_or_lies_in_beside_name_of(*own_shape, other.path, path))) {
      return other.holder;
    }
  }
  return std::nullopt;
}

std::optional<std::string> ObelonAgentSettings::refusal_reason(std::string_view path_name, const Json& value) const {
  // One view of the values and the holds: a store that follows this check
  // under the same lock cannot meet another store's path.
  std::lock_guard guard(lock_);
  // None reads as the default (true); every other false value would switch the checks off.
  if (path_name == kSslSecureKey && !value.is_null() && !py_truthy(value)) return std::string("Certificate Checks Stay On");
  for (const TextListKey& typed : kTextListKeys) {
    if (path_name == typed.key) {
      if (is_text_list(value, typed.null_is_empty)) return std::nullopt;
      return std::string("Not a List of Texts");
    }
  }
  // A null is no path: stored, it would be read as the relative folder
  // "None" or make every open of it fail. A path the agent already keeps
  // another file at (the enrolment record, another setting's path or a
  // prefilter's file) would be overwritten, appended to or deleted by its
  // new user.
  if (is_path_valued(path_name)) {
    if (!value.is_string() || !is_confined_to_site_directories(value.get_ref<const std::string&>())) {
      return std::string(kOutsideTheSiteDirectories);
    }
    const std::string& path = value.get_ref<const std::string&>();
    if (path_shape_of(path_name)->file && !ends_in_a_name(path)) return std::string(kNotAFilePath);
    if (const auto holder = holder_of_path(path_name, path, paths_held_by_others(path_name))) return in_use_by(*holder);
    return std::nullopt;
  }
  if (path_name == kPrefilterDestinationsKey) {
    const std::vector<Json> entries = prefilter_entries(value);
    if (!std::all_of(entries.begin(), entries.end(), prefilter_destination_ok)) {
      return std::string(kOutsideTheSiteDirectories);
    }
    const std::vector<HeldPath> held = paths_held_by_others(path_name);
    // Each file entry has a writer of its own, which rotates its file: two
    // entries must not name one file, nor one the other's numbered copy.
    std::vector<std::string> earlier;
    for (const Json& entry : entries) {
      const std::optional<std::string> path = prefilter_file_path(entry.get_ref<const std::string&>());
      if (!path) continue;
      if (!ends_in_a_name(*path)) return std::string(kNotAFilePath);
      if (const auto holder = holder_of_path(path_name, *path, held)) return in_use_by(*holder);
      for (const std::string& other : earlier) {
        if (host_path_relation(*path, other) != PathRelation::kUnrelated ||
            is_or_lies_in_beside_name_of(prefilter_file_shape(), *path, other) ||
            is_or_lies_in_beside_name_of(prefilter_file_shape(), other, *path)) {
          return in_use_by(std::string(path_name));
        }
      }
      earlier.push_back(*path);
    }
    return std::nullopt;
  }
  // A group stored whole holds the same keys: each member is judged as if
  // it were stored on its own.
  if (value.is_object()) {
    const SettingsNode* node = find_node(path_name);
    if (node && !node->is_leaf()) {
      for (const auto& [member, member_value] : value.items()) {
        if (auto reason = refusal_reason(std::string(path_name) + "." + member, member_value)) return reason;
      }
    }
  }
  return std::nullopt;
}

bool ObelonAgentSettings::set_from_server(std::string_view path_name, Json value) {
  const std::string key(path_name);
  const SettingValue valu(value);
  std::optional<std::string> reason;
  {
    // Checked and stored as one step: no other store comes between.
    std::lock_guard guard(lock_);
    reason = refusal_reason(path_name, value);
    if (!reason && store_step_hook_) store_step_hook_(path_name);
    if (!reason) stored_[key] = valu;
  }
  if (reason) {
    warning("Refused Server Setting(%s) of Value(%r): %s.", path_name, value, *reason);
    return false;
  }
  call_change_hook(key, valu);
  return true;
}

std::optional<std::string> ObelonAgentSettings::affix_local_override_unless_refused(std::string_view path_name,
                                                                                   Json valu,
                                                                                   ExpirationDateTime expiration) {
  const std::string key(path_name);
  {
    // Checked and affixed as one step: no other store comes between.
    std::lock_guard guard(lock_);
    if (std::optional<std::string> reason = refusal_reason(path_name, valu)) return reason;
    if (store_step_hook_) store_step_hook_(path_name);
    affix_locked(key, valu, expiration);
  }
  call_change_hook(key, SettingValue(std::move(valu)));
  return std::nullopt;
}

void ObelonAgentSettings::set_store_step_hook_for_testing(std::function<void(std::string_view)> hook) {
  std::lock_guard guard(lock_);
  store_step_hook_ = std::move(hook);
}

void ObelonAgentSettings::set_change_reception_handler(ChangeReceptionHandler handler) {
  std::lock_guard guard(lock_);
  change_reception_handler_ = std::move(handler);
}

bool ObelonAgentSettings::contains(std::string_view path_name) const {
  std::lock_guard guard(lock_);
  return stored_.find(path_name) != stored_.end();
}

std::size_t ObelonAgentSettings::size() const {
  std::lock_guard guard(lock_);
  return stored_.size();
}

std::vector<std::string> ObelonAgentSettings::stored_keys() const {
  std::lock_guard guard(lock_);
  std::vector<std::string> keys;
  keys.reserve(stored_.size());
  for (const auto& [key, value] : stored_) keys.push_back(key);
  return keys;
}

// ---- value hash -------------------------------------------------------------

std::pair<std::string, std::string> ObelonAgentSettings::get_path_valu_hash_and_json(const SettingValue& path_valu) {
  if (path_valu.is_opaque()) {
    throw TypeError("Object of type " + path_valu.type_name() + " is not JSON serializable");
  }
  std::string text = json_dumps(path_valu.json(), json_compact_options(true));
  std::string hash = md5_upper_hex(text);
  return {std::move(hash), std::move(text)};
}

std::pair<std::string, std::string> ObelonAgentSettings::get_hash(std::string_view path_name) {
  return get_path_valu_hash_and_json(get_value(path_name, SettingValue(), false));
}

// ---- catalogue --------------------------------------------------------------

std::vector<std::string> ObelonAgentSettings::catalogue_keys() const {
  std::vector<std::string> keys;
  std::function<void(const SettingsNode&, const std::string&)> walk = [&](const SettingsNode& node,
                                                                          const std::string& prefix) {
    if (node.is_leaf()) {
      keys.push_back(prefix);
      return;
    }
    for (const auto& [segment, child] : node.children) walk(*child, prefix.empty() ? segment : prefix + "." + segment);
  };
  walk(*resolution_dict_, "");
  return keys;
}

bool ObelonAgentSettings::is_path_valued(std::string_view path_name) const {
  const SettingsNode* node = find_node(path_name);
  return node && node->is_leaf() && node->path_shape.has_value();
}

void ObelonAgentSettings::post_register_hook(InstrumentAbstract& instrument) {
  if (auto* wants = dynamic_cast<WantsSettings*>(&instrument)) wants->settings = this;
}

// ---- the TLS client context ---------------------------------------------------

std::shared_ptr<const TlsClientContext> ObelonAgentSettings::build_ssl_context() {
  const SettingValue secure = get_value(kSslSecureKey, SettingValue(true));
  if (secure.truthy()) {
    const SettingValue ca_file = get_value("qor.Application.Ssl.Certs.Path");
    if (ca_file.is_opaque() || !ca_file.json().is_string()) {
      throw TypeError("The CA file setting qor.Application.Ssl.Certs.Path holds a " + ca_file.type_name() +
                      ", not a path");
    }
    return std::make_shared<const TlsClientContext>(true, ca_file.json().get<std::string>());
  }
  // Only a local value can switch verification off: the server's "false"
  // is refused when it is stored.
  warning("TLS Certificate Verification Disabled by Local Setting(%s).", kSslSecureKey);
  return std::make_shared<const TlsClientContext>(false, "");
}

// ---- test hooks -----------------------------------------------------------------

namespace {
std::mutex g_processor_count_lock;
std::optional<unsigned> g_processor_count_for_testing;
}  // namespace

void set_logical_processor_count_for_testing(std::optional<unsigned> count) {
  std::lock_guard guard(g_processor_count_lock);
  g_processor_count_for_testing = count;
}

unsigned logical_processor_count_for_settings() {
  {
    std::lock_guard guard(g_processor_count_lock);
    if (g_processor_count_for_testing) return *g_processor_count_for_testing;
  }
  return std::thread::hardware_concurrency();
}

}  // namespace qor

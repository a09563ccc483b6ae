#include "settings/qor_ObelonAgentLocalSettingsOverrideAuditing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <optional>
#include <string_view>

#include "common/qor_json.hpp"
#include "common/qor_mapping.hpp"
#include "common/qor_filetools.hpp"
#include "common/qor_pytext.hpp"
#include "platform/qor_PlatformFacts.hpp"
#include "settings/qor_SettingsSitePaths.hpp"
#include "settings/qor_signed_envelope.hpp"

namespace qor {
namespace {

#define QOR_OVERRIDE_TRACE(logger, ...)              \
  do {                                               \
    if constexpr (LoggingBase::_logger_is_verbose) { \
      (logger)._logger_verbose(__VA_ARGS__);         \
    }                                                \
  } while (0)

constexpr std::string_view kContainmentEnabled = "qor.Containment.Enabled";
constexpr std::string_view kContainmentWhitelisted = "qor.Containment.WhitelistedAddresses";
constexpr std::string_view kAlsoFileEnabled = "qor.Containment.AlsoFileEnabled";
constexpr std::string_view kAlsoFileContainment = "qor.Containment.AlsoFileContainment";
constexpr std::string_view kAlsoFileWhitelisted = "qor.Containment.AlsoFileWhitelistedAddresses";

// Python's str.isspace over UTF-8 text (an empty text is not blank here;
// the caller tests emptiness first).
bool is_blank(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = utf8_next(text, pos);
    const bool space = (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 ||
                       c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 ||
                       c == 0x202f || c == 0x205f || c == 0x3000;
    if (!space) return false;
  }
  return true;
}

std::string read_whole_file(const std::string& fullname) {
  const std::string path = host_path(fullname);
  // Non-blocking open: a FIFO under a matching name cannot stall the pass.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) raise_os_error(errno, fullname);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw OSError(os_error_text(errno, fullname));
  if (S_ISDIR(st.st_mode)) throw OSError("[Errno 21] Is a directory: " + py_str_repr(fullname));
  if (!S_ISREG(st.st_mode)) throw OSError("Not a regular file: " + py_str_repr(fullname));
  std::string content;
  char buffer[16384];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OSError(os_error_text(errno, fullname));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

// The date-time texts of a container: ISO 8601 with "T" or a blank, an
// offset or "Z" (none: UTC), as read_iso_datetime reads them, blanks after
// the text dropped, over the whole range of the texts. The
// error names the member and the file only, never the decrypted text.
ExpirationDateTime parse_container_datetime(const std::string& text, std::string_view member,
                                            const std::string& fullname, bool offset_required) {
  std::string_view value = text;
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  const std::optional<IsoDateTime> read = read_iso_datetime(value);
  if (!read) throw ValueError(std::string(member) + " is not a valid date-time in File: " + fullname);
  if (offset_required && !read->has_offset) {
    // A time without a zone cannot be compared with the current UTC time.
    throw TypeError(std::string(member) + " has no UTC offset in File: " + fullname);
  }
  return ExpirationDateTime(read->time);
}

// Sets `key` in `overrides`: a new key joins at the end, an existing one
// keeps its place.
void put_override(Json& overrides, std::string_view key, Json value) { overrides[std::string(key)] = std::move(value); }

}  // namespace

// ---- text layers --------------------------------------------------------------

std::vector<std::string> split_override_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto cut = [&](std::size_t end, std::size_t boundary_length) {
    lines.emplace_back(text.substr(start, end - start));
    i = end + boundary_length;
    start = i;
  };
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r') {
      cut(i, i + 1 < n && text[i + 1] == '\n' ? 2 : 1);
    } else if (c == '\n' || c == 0x0b || c == 0x0c || c == 0x1c || c == 0x1d || c == 0x1e) {
      cut(i, 1);
    } else if (c == 0xc2 && i + 1 < n && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      cut(i, 2);
    } else if (c == 0xe2 && i + 2 < n && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      cut(i, 3);
    } else {
      ++i;
    }
  }
  if (start < n) lines.emplace_back(text.substr(start));
  return lines;
}

std::string override_content_of(std::string_view text) {
  std::string content;
  for (const std::string& line : split_override_lines(text)) {
    if (line.size() >= 2 && line[0] == '#' && line[1] == ' ') continue;
    content += line;
  }
  return content;
}

std::string b64decode_lenient(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  int quad_pos = 0;
  int pads = 0;
  unsigned leftchar = 0;
  std::size_t data_chars = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '=') {
      // Enough padding after two or three data characters ends the input.
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
      continue;
    }
    const int v = b64_digit_value(c);
    if (v < 0) continue;
    ++data_chars;
    pads = 0;
    const auto value = static_cast<unsigned>(v);
    switch (quad_pos) {
      case 0:
        quad_pos = 1;
        leftchar = value;
        break;
      case 1:
        quad_pos = 2;
        out.push_back(static_cast<char>((leftchar << 2) | (value >> 4)));
        leftchar = value & 0x0f;
        break;
      case 2:
        quad_pos = 3;
        out.push_back(static_cast<char>(((leftchar << 4) | (value >> 2)) & 0xff));
        leftchar = value & 0x03;
        break;
      default:
        quad_pos = 0;
        out.push_back(static_cast<char>(((leftchar << 6) | value) & 0xff));
        leftchar = 0;
        break;
    }
  }
  if (quad_pos == 1) {
    throw ValueError("Invalid base64-encoded string: number of data characters (" + std::to_string(data_chars) +
                     ") cannot be 1 more than a multiple of 4");
  }
  if (quad_pos != 0) throw ValueError("Incorrect padding");
  return out;
}

OverrideContainer parse_override_container(std::string_view plaintext, const std::string& fullname,
                                           std::chrono::system_clock::time_point now) {
  // The JSON reader would skip a byte-order mark; the text must not carry one.
  if (plaintext.substr(0, 3) == "\xEF\xBB\xBF") {
    throw ValueError("Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
  }
  const Json container = json_loads(plaintext);
  if (!container.is_object()) {
    throw TypeError("Override Container is Wrong Type (" + json_type_name(container) + ") in File: " + fullname);
  }

  const Json activation_raw = container.contains("activation") ? container["activation"] : Json(nullptr);
  if (!activation_raw.is_null() && !activation_raw.is_string()) {
    throw TypeError("Activation is Wrong Type (" + json_type_name(activation_raw) + ") in File: " + fullname);
  }
  if (activation_raw.is_string() && !activation_raw.get_ref<const std::string&>().empty()) {
    const ExpirationDateTime activation =
        parse_container_datetime(activation_raw.get<std::string>(), "Activation", fullname, true);
    if (now < activation) throw NotYetActivated();
  }

  const Json expiration_raw = container.contains("expiration") ? container["expiration"] : Json(nullptr);
  if (!expiration_raw.is_null() && !expiration_raw.is_string()) {
    throw TypeError("Expiration is Wrong Type (" + json_type_name(expiration_raw) + ") in File: " + fullname);
  }
  if (expiration_raw.is_null() || expiration_raw.get_ref<const std::string&>().empty()) {
    throw PyError("No Expiration in File: " + fullname);
  }
  OverrideContainer result;
  // Without an offset the expiration is read as UTC.
  result.expiration = parse_container_datetime(expiration_raw.get<std::string>(), "Expiration", fullname, false);

  const Json overrides = container.contains("overrides") ? container["overrides"] : Json(nullptr);
  if (!py_truthy(overrides)) throw PyError("No Overrides in File: " + fullname);
  if (!overrides.is_object()) throw PyError("Overrides is Wrong Type in File: " + fullname);
  result.overrides = overrides;
  if (result.overrides.contains(kContainmentEnabled)) {
    const Json new_enabled_value = result.overrides[std::string(kContainmentEnabled)];
    put_override(result.overrides, kAlsoFileEnabled, new_enabled_value);
    put_override(result.overrides, kAlsoFileContainment, Json(true));
  }
  if (result.overrides.contains(kContainmentWhitelisted)) {
    const Json new_whitelisted_addresses = result.overrides[std::string(kContainmentWhitelisted)];
    put_override(result.overrides, kAlsoFileWhitelisted, new_whitelisted_addresses);
  }
  return result;
}

// ---- one file -------------------------------------------------------------------

OverrideContainer read_override_text(std::string_view raw, const std::string& fullname, EVP_PKEY* public_key,
                                     std::string_view aes_key, const LoggingModule* logger,
                                     std::chrono::system_clock::time_point now) {
  const std::size_t bad = first_invalid_utf8_offset(raw);
  if (bad != std::string_view::npos) {
    throw ValueError("File is not valid UTF-8 text at position " + std::to_string(bad) + ": " + fullname);
  }
  const std::string content = override_content_of(raw);
  if (content.empty() || is_blank(content)) throw PyError("Empty Content in File: " + fullname);
  const std::string content_bytes = b64decode_lenient(content);
  const std::string encrypted = verify_with_rsa_public_key(content_bytes, public_key, logger);
  const std::string encrypted_bytes = b64decode_lenient(encrypted);
  std::string plaintext = decrypt_with_aes(encrypted_bytes, aes_key, logger);
  struct Cleanse {
    std::string& text;
    ~Cleanse() { OPENSSL_cleanse(text.data(), text.size()); }
  } cleanse{plaintext};
  return parse_override_container(plaintext, fullname, now);
}

OverrideContainer read_override_container(const std::string& fullname, EVP_PKEY* public_key,
                                          std::string_view aes_key, const LoggingModule* logger,
                                          std::optional<std::chrono::system_clock::time_point> now) {
  const std::string raw = read_whole_file(fullname);
  return read_override_text(raw, fullname, public_key, aes_key, logger,
                            now.value_or(std::chrono::system_clock::now()));
}

void apply_override_container(ObelonAgentSettings& settings, const OverrideContainer& container,
                              const LoggingModule& logger, const OverrideEntryCallback& on_entry) {
  for (const auto& [key, value] : container.overrides.items()) {
    // Checked and affixed in one step, so no server store in between takes
    // the same path.
    if (const std::optional<std::string> reason =
            settings.affix_local_override_unless_refused(key, value, container.expiration)) {
      logger._logger_debug("ApplyLocalOverridesFromFile for %s Progressing with SkippedKey(%s) and Reason(%s).",
                           logger.logger_name(), key, *reason);
      continue;
    }
    if (on_entry && !on_entry(OverrideEntry{key, value, container.expiration})) return;
  }
}

void apply_local_overrides_from_file(ObelonAgentSettings& settings, const std::string& fullname,
                                     const LoggingModule& logger, const OverrideEntryCallback& on_entry) {
  // The built-in PEM, parsed afresh for every file.
  const EvpPkeyPtr public_key = load_pem_public_key_for_verify_with_rsa(get_server_target_public_key_as_bytes());
  std::string aes_key = get_server_target_scrypt_key_as_bytes();
  OverrideContainer container;
  try {
    container = read_override_container(fullname, public_key.get(), aes_key, &logger);
  } catch (...) {
    OPENSSL_cleanse(aes_key.data(), aes_key.size());
    throw;
  }
  OPENSSL_cleanse(aes_key.data(), aes_key.size());
  apply_override_container(settings, container, logger, on_entry);
}

std::vector<std::string> list_override_files(const std::string& directory) {
  std::vector<std::string> paths;
  DIR* dir = ::opendir(host_path(directory).c_str());
  if (dir == nullptr) return paths;
  constexpr std::string_view suffix = ".also";
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name.empty() || name.front() == '.') continue;
    if (name.size() < suffix.size() || name.substr(name.size() - suffix.size()) != suffix) continue;
    paths.push_back(site_path_join(directory, {std::string(name)}));
  }
  ::closedir(dir);
  return paths;
}

std::string override_expiration_text(ExpirationDateTime expiration) {
  const auto micros = expiration.time().time_since_epoch().count();
  long long seconds = micros / 1000000;
  long long fraction = micros % 1000000;
  if (fraction < 0) {
    fraction += 1000000;
    seconds -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm fields{};
  gmtime_r(&t, &fields);
  // Four digits for the year, as every date-time text gives it.
  char text[48];
  const int n = std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", fields.tm_year + 1900,
                              fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);
  std::string out(text, n > 0 ? static_cast<std::size_t>(n) : 0);
  if (fraction != 0) {
    char part[16];
    std::snprintf(part, sizeof part, ".%06lld", fraction);
    out += part;
  }
  return out + "+00:00";
}

// ---- the watcher ------------------------------------------------------------------

class ObelonAgentLocalSettingsOverrideAuditing::Worker : public AgentThread {
 public:
  Worker(std::string name, std::weak_ptr<ObelonAgentLocalSettingsOverrideAuditing> owner)
      : AgentThread(std::move(name)), owner_(std::move(owner)) {}
  void set_owner(std::weak_ptr<ObelonAgentLocalSettingsOverrideAuditing> owner) { owner_ = std::move(owner); }

 protected:
  void run() override {
    // The running thread keeps the watcher alive until its last pass ends.
    if (auto owner = owner_.lock()) owner->run();
  }

 private:
  std::weak_ptr<ObelonAgentLocalSettingsOverrideAuditing> owner_;
};

ObelonAgentLocalSettingsOverrideAuditing::ObelonAgentLocalSettingsOverrideAuditing(ObelonAgentSettings& settings,
                                                                                   double join_timeout)
    : ObelonAgentLocalSettingsOverrideAuditing(settings, join_timeout, Seams{}) {}

ObelonAgentLocalSettingsOverrideAuditing::ObelonAgentLocalSettingsOverrideAuditing(ObelonAgentSettings& settings,
                                                                                   double join_timeout, Seams seams)
    : settings(settings), seams_(std::move(seams)), _join_timeout(join_timeout) {
  thread_name_ = std::string(kClassName) + "-" + std::string(kFacilityName) + "-Thread";
  if (!seams_.lister) seams_.lister = [] { return list_override_files(get_site_data_path()); };
  if (!seams_.reader) seams_.reader = apply_local_overrides_from_file;
  worker_ = std::make_shared<Worker>(thread_name_, std::weak_ptr<ObelonAgentLocalSettingsOverrideAuditing>());
  // Not started yet: the thread has no identifier.
  _logger_debug("Init for %s Progressing with ThreadName(%s) and ThreadId(%s).", identification(), thread_name_,
                nullptr);
}

ObelonAgentLocalSettingsOverrideAuditing::~ObelonAgentLocalSettingsOverrideAuditing() = default;

void ObelonAgentLocalSettingsOverrideAuditing::start() {
  worker_->set_owner(weak_from_this());
  worker_->start();
}

bool ObelonAgentLocalSettingsOverrideAuditing::is_alive() const { return worker_->is_alive(); }

std::set<std::string> ObelonAgentLocalSettingsOverrideAuditing::last_filelist() const {
  std::lock_guard<std::mutex> lock(filelist_mutex_);
  return _last_filelist;
}

bool ObelonAgentLocalSettingsOverrideAuditing::wait_for_cease() {
  std::unique_lock<std::mutex> lock(cease_mutex_);
  const auto interval = std::chrono::duration<double>(std::max(0.0, seams_.pass_interval_s));
  cease_cv_.wait_for(lock, interval, [this] { return _cease_event; });
  return _cease_event;
}

void ObelonAgentLocalSettingsOverrideAuditing::run() {
  QOR_OVERRIDE_TRACE(*this, "Run for %s Progressing.", identification());
  _check_for_and_apply_local_overrides();
  while (!wait_for_cease()) {
    QOR_OVERRIDE_TRACE(*this, "Run for %s Progressing with Step(Run Loop Iteration).", identification());
    _check_for_and_apply_local_overrides();
  }
  QOR_OVERRIDE_TRACE(*this, "Run for %s is Complete.", identification());
}

void ObelonAgentLocalSettingsOverrideAuditing::_check_for_and_apply_local_overrides() {
  std::set<std::string> last;
  {
    std::lock_guard<std::mutex> lock(filelist_mutex_);
    last = _last_filelist;
  }
  std::set<std::string> curr_filelist;
  std::map<std::string, std::string> refused;
  {
    std::lock_guard<std::mutex> lock(filelist_mutex_);
    refused = refused_files_;
  }
  std::map<std::string, std::string> curr_refused;
  for (const std::string& f : seams_.lister()) {
    if (last.count(f) != 0) {
      curr_filelist.insert(f);
      continue;
    }
    try {
      seams_.reader(settings, f, *this, [this](const OverrideEntry& entry) {
        // The value stays masked: an encrypted file's content never reaches the log.
        _logger_debug(
            "CheckForAndApplyLocalOverrides for %s Progressing with LastStep(Apply Local Overrides From File) and "
            "StepDetails(%s, %s, %s).",
            identification(), entry.key, kOverrideValueMask, override_expiration_text(entry.expiration));
        return true;
      });
    } catch (const NotYetActivated&) {
      QOR_OVERRIDE_TRACE(*this,
                         "CheckForAndApplyLocalOverrides for %s Progressing with StepResult(Failure) and "
                         "StepDetails(Filename::%s) and StepResult(%s).",
                         identification(), f, "Not Yet Activated");
      continue;
    } catch (const std::exception& e) {
      // A file the operator put there and the agent throws away is the
      // operator's to know.
      const std::string reason = e.what();
      const auto before = refused.find(f);
      const int level = before != refused.end() && before->second == reason ? DEBUG : WARNING;
      _logger().log(level,
                    "CheckForAndApplyLocalOverrides for %s Progressing with StepResult(Failure) and "
                    "StepDetails(Filename::%s) and StepException(%s).",
                    identification(), f, reason);
      curr_refused[f] = reason;
      continue;
    }
    _logger_debug(
        "CheckForAndApplyLocalOverrides for %s Progressing with StepResult(Success) and StepDetails(Filename::%s).",
        identification(), f);
    curr_filelist.insert(f);
  }
  std::lock_guard<std::mutex> lock(filelist_mutex_);
  _last_filelist = std::move(curr_filelist);
  refused_files_ = std::move(curr_refused);
}

void ObelonAgentLocalSettingsOverrideAuditing::cease() {
  const std::string timeout_string = _join_timeout != 0.0 ? py_sprintf("%g", _join_timeout) : "None";
  QOR_OVERRIDE_TRACE(*this, "Cease for %s Progressing with TimeoutSeconds(%s).", identification(), timeout_string);
  QOR_OVERRIDE_TRACE(*this, "Cease for %s Progressing with Step(Set Cease).", identification());
  {
    std::lock_guard<std::mutex> lock(cease_mutex_);
    _cease_event = true;
  }
  cease_cv_.notify_all();
  QOR_OVERRIDE_TRACE(*this, "Cease for %s Progressing with Step(Join Thread).", identification());
  // From the watcher's own thread (a change hook that ceases) nothing is joined.
  if (worker_->is_started() && !worker_->is_current()) worker_->join(_join_timeout);
  QOR_OVERRIDE_TRACE(*this, "Cease for %s is Complete.", identification());
  (void)timeout_string;
}

}  // namespace qor

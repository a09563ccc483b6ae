// Local settings override files ("*.also" in the site data directory): the
// reader that opens one file and affixes its entries to the settings object
// as expiring local overrides, and the watcher thread that looks for new
// files once at start and 30 seconds after each look.
//
// A file, from the outside in: text lines ("# " lines are comments) that
// together carry Base64 of a signed message (256-byte RSA signature, then
// the message); the message is Base64 of the encrypted payload (16-byte
// counter block, then AES-CTR of the PKCS#7-padded UTF-8 JSON text); the
// JSON is the override container {"activation", "expiration", "overrides"}.
//
// The reader (`read_override_container`) checks everything before anything
// is affixed; `apply_override_container` then affixes one entry at a time
// and hands it to a callback that may stop early. Decrypted values never
// reach a log line or an error text: errors name the step, the JSON type or
// the position, and the path. A file may not set what the server may not
// set: "qor.Application.Ssl.Secure" false and a path-valued key outside the
// site directories are skipped with a debug line naming the key.
//
// The watcher is owned by the application (held in a shared_ptr; its thread
// keeps it alive while it runs). Only its own thread touches the remembered
// set; `cease` may come from any thread, sets the stop event and joins for
// at most the join timeout. The reader runs on the caller's thread and
// blocks for the file read and the settings' change hook.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/qor_errors.hpp"
#include "common/qor_logtools.hpp"
#include "common/qor_pytext.hpp"
#include "core/qor_IdentifyingClass.hpp"
#include "core/qor_threadingtools.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"
#include "server/qor_pinning.hpp"

namespace qor {

// A file whose activation time still lies ahead; tried again later.
class NotYetActivated : public PyError {
 public:
  NotYetActivated() : PyError("") {}
  std::string_view type_name() const override { return "NotYetActivated"; }
};

// The text that stands for an override value in log lines.
inline constexpr std::string_view kOverrideValueMask = "********";

// The checked content of one file: the expiration every entry carries and
// the overrides in file order, containment copies included.
struct OverrideContainer {
  ExpirationDateTime expiration;
  Json overrides = Json::object();
};

// One applied override, handed out after it was affixed.
struct OverrideEntry {
  std::string key;
  Json value;
  ExpirationDateTime expiration;
};
// Answers false to stop after this entry (the later ones are not affixed).
using OverrideEntryCallback = std::function<bool(const OverrideEntry&)>;

// --- the text layers (pure functions over outside input) ---

// Python's str.splitlines: every line boundary (\n, \r, \r\n, \v, \f,
// \x1c-\x1e, U+0085, U+2028, U+2029) of UTF-8 text; the ends dropped.
std::vector<std::string> split_override_lines(std::string_view text);
// The lines that do not begin with "# ", joined without separators.
std::string override_content_of(std::string_view text);
// Base64 that skips characters outside the alphabet and fails
// (ValueError) on bad padding, as a non-validating decoder does.
std::string b64decode_lenient(std::string_view text);
// The container checks on the decrypted JSON text (JSON in document order,
// a leading U+FEFF refused), then the containment copies. `now` is the
// current UTC time the activation is compared with.
OverrideContainer parse_override_container(std::string_view plaintext, const std::string& fullname,
                                           std::chrono::system_clock::time_point now);

// --- one file ---

// The layers of a file's text already read (`raw`, checked as UTF-8 here):
// comments, Base64, signature, Base64, decryption, container checks.
OverrideContainer read_override_text(std::string_view raw, const std::string& fullname, EVP_PKEY* public_key,
                                     std::string_view aes_key, const LoggingModule* logger,
                                     std::chrono::system_clock::time_point now);

// Reads and checks the file `fullname` (a logical path, opened through
// host_path) with the given keys; affixes nothing. `logger` is handed to
// the envelope steps. Raises what the first failing step raises.
OverrideContainer read_override_container(const std::string& fullname, EVP_PKEY* public_key,
                                          std::string_view aes_key, const LoggingModule* logger = nullptr,
                                          std::optional<std::chrono::system_clock::time_point> now = std::nullopt);

// Affixes the overrides in order, calling `on_entry` after each; a key the
// server could not set to that value either (ObelonAgentSettings::
// refusal_reason) is skipped with a debug line through `logger`. Stops when `on_entry`
// answers false. An affix failure reaches the caller; earlier entries stay.
void apply_override_container(ObelonAgentSettings& settings, const OverrideContainer& container,
                              const LoggingModule& logger, const OverrideEntryCallback& on_entry);

// The whole of one file with the built-in trust material (both keys
// obtained afresh): read, check, then apply.
void apply_local_overrides_from_file(ObelonAgentSettings& settings, const std::string& fullname,
                                     const LoggingModule& logger, const OverrideEntryCallback& on_entry);

// Every entry directly inside the logical directory `directory` (read
// through host_path) whose name matches "*.also": case-sensitive, no names
// that begin with a dot, directories included, in the order the directory
// yields them. A missing or unreadable directory lists nothing.
std::vector<std::string> list_override_files(const std::string& directory);

// str() of an expiration: "2027-01-02 03:04:05[.ffffff]+00:00".
std::string override_expiration_text(ExpirationDateTime expiration);

// --- the watcher ---

class ObelonAgentLocalSettingsOverrideAuditing : public IdentifyingClass,
                                                 public LoggingClass,
                                                 public std::enable_shared_from_this<ObelonAgentLocalSettingsOverrideAuditing> {
 public:
  QOR_CLASS_NAME(ObelonAgentLocalSettingsOverrideAuditing)
  static constexpr std::string_view kFacilityName = "qor.Application.LocalSettingsOverrideAuditing";
  static constexpr double kPassIntervalSeconds = 30.0;

  using FileLister = std::function<std::vector<std::string>()>;
  using FileReader = std::function<void(ObelonAgentSettings&, const std::string&, const LoggingModule&,
                                        const OverrideEntryCallback&)>;
  struct Seams {
    FileLister lister;     // default: list_override_files(get_site_data_path())
    FileReader reader;     // default: apply_local_overrides_from_file
    double pass_interval_s = kPassIntervalSeconds;
  };

  // Builds the thread without starting it; writes the "Init" debug line.
  // `settings` must outlive the thread. Make it with std::make_shared.
  ObelonAgentLocalSettingsOverrideAuditing(ObelonAgentSettings& settings, double join_timeout);
  ObelonAgentLocalSettingsOverrideAuditing(ObelonAgentSettings& settings, double join_timeout, Seams seams);
  ~ObelonAgentLocalSettingsOverrideAuditing() override;

  // Starts the thread: one pass at once, then one pass 30 s after each.
  void start();
  // Sets the stop event (for good) and joins for at most the join timeout.
  void cease();

  const std::string& thread_name() const { return thread_name_; }
  double join_timeout() const { return _join_timeout; }
  bool is_alive() const;
  // The remembered paths; read only while the thread does not run a pass.
  std::set<std::string> last_filelist() const;
  // One pass; called by the thread (and by tests with no thread running).
  void _check_for_and_apply_local_overrides();

 private:
  class Worker;
  void run();
  // Waits up to the pass interval; true when the stop event is set.
  bool wait_for_cease();

  ObelonAgentSettings& settings;
  Seams seams_;
  std::string thread_name_;
  mutable std::mutex cease_mutex_;
  std::condition_variable cease_cv_;
  bool _cease_event = false;
  const double _join_timeout;
  mutable std::mutex filelist_mutex_;
  std::set<std::string> _last_filelist;
  // The files refused at the last pass, with the reason: a refusal is a
  // WARNING line once, again only when its reason changes.
  std::map<std::string, std::string> refused_files_;
  std::shared_ptr<Worker> worker_;
};

}  // namespace qor

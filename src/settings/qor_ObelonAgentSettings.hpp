// The agent's one store of configuration: a map from full dotted key
// ("qor.Application.Log.Level") to value, the tree of built-in defaults
// (each resolved on its key's first read and then kept), time-limited local
// overrides that `get` prefers, the change hook, the canonical value hash
// compared with the server, and the TLS client context resolver.
//
// Ownership: the application creates one object and keeps it for the life
// of the process; instruments hold non-owning pointers (WantsSettings).
// Thread-safety: every operation may be called from any thread. One
// re-entrant lock (std::recursive_mutex) guards the stored values and the
// overrides; a default's resolver runs under it on the reading thread and
// may read other keys. The change hook always runs with the lock released.
// Blocking: a first read may block on its resolver (the TLS context reads
// its CA file, the User-Agent asks the host).
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/qor_errors.hpp"
#include "common/qor_logtools.hpp"
#include "common/qor_pytext.hpp"
#include "core/qor_PostRegisterHookProvider.hpp"
#include "settings/qor_PathRegister.hpp"
#include "settings/qor_SettingValue.hpp"
#include "settings/qor_SettingsSitePaths.hpp"
#include "settings/qor_SettingsStaticLists.hpp"

namespace qor {

class ObelonAgentSettings;

// A key that holds no stored value and that the tree of defaults lacks.
// Text form: "(fullpath=qor.Application.Log.Colour, cleft=('Colour',))".
class PathLookupError : public KeyError {
 public:
  PathLookupError(std::string fullpath, std::vector<std::string> cleft);
  std::string_view type_name() const override { return "PathLookupError"; }
  const std::string fullpath;
  // The arguments of the failed segment lookup: the missing segment.
  const std::vector<std::string> cleft;
};

// A default's resolver failed: the text is "path_name(<key>)" and `cause`
// holds the resolver's own error. Nothing was kept; the next read retries.
class SettingResolutionError : public PyError {
 public:
  SettingResolutionError(const std::string& path_name, std::exception_ptr cause);
  const std::string path_name;
  const std::exception_ptr cause;
  // "FileNotFoundError: [Errno 2] ..." of the cause.
  std::string cause_text() const;
  // Whether the cause is a NotThisPlatformError.
  bool cause_is_not_this_platform() const;
};

// An absolute point in time (UTC) at which a local override expires, to the
// microsecond, over the whole range of the date-time texts (years 0 to
// 9999): two far expirations ("3000-01-01", "9999-12-31") keep their order,
// although both lie beyond the system clock's time points (which end in
// 1677 and 2262). A time of the system clock converts to it (cut to the
// microsecond), so it compares with the clock's "now".
class ExpirationDateTime {
 public:
  using Time = std::chrono::sys_time<std::chrono::microseconds>;
  constexpr ExpirationDateTime() = default;
  // Implicit: "now + 1 h" is an expiration.
  ExpirationDateTime(std::chrono::system_clock::time_point time)  // NOLINT(google-explicit-constructor)
      : time_(std::chrono::floor<std::chrono::microseconds>(time)) {}
  explicit constexpr ExpirationDateTime(Time time) : time_(time) {}
  constexpr Time time() const { return time_; }
  auto operator<=>(const ExpirationDateTime&) const = default;

 private:
  Time time_{};
};

// A date-time text of an expiration or an override file, read strictly:
// ISO 8601 "2027-01-02T03:04:05" (a blank may stand for the "T"), then a
// fraction of one to six digits or none, then an offset "Z", "+HH" or
// "+HH:MM" (or "-") of at most 24 hours, or none: the time is then UTC.
struct IsoDateTime {
  std::chrono::sys_time<std::chrono::microseconds> time;
  bool has_offset = false;
};
// None for text of any other shape, and for a date or time of day that
// does not exist ("2027-02-30").
std::optional<IsoDateTime> read_iso_datetime(std::string_view text);
// The same as an expiration. Bad text: ValueError.
ExpirationDateTime parse_expiration_datetime(std::string_view text);

using UtcClock = std::function<std::chrono::system_clock::time_point()>;

// Called after every store and every affixed override, with the lock
// released, on the storing thread: (settings, path_name, valu). Its
// failures are swallowed.
using ChangeReceptionHandler =
    std::function<void(ObelonAgentSettings& settings, const std::string& path_name, const SettingValue& valu)>;

// One node of the tree of defaults: an inner node (ordered children) or a
// leaf (a resolver of no arguments).
struct SettingsNode {
  std::vector<std::pair<std::string, std::unique_ptr<SettingsNode>>> children;
  std::function<SettingValue()> resolver;
  // Set when its value names a file or directory: what lies beside it.
  std::optional<PathShape> path_shape;
  bool path_read = true;  // false: no part of the agent reads the path
  bool is_leaf() const { return static_cast<bool>(resolver); }
  const SettingsNode* child(std::string_view segment) const;
};

// The marker of instruments that read settings; the settings object's
// post-register hook fills `settings`.
class WantsSettings {
 public:
  virtual ~WantsSettings() = default;
  ObelonAgentSettings* settings = nullptr;
};

class ObelonAgentSettings : public LoggingClass, public PostRegisterHookProvider {
 public:
  QOR_CLASS_NAME(ObelonAgentSettings)

  // Builds the tree for the running platform; reads no file, no setting and
  // no network. `utc_clock` (tests) replaces the system clock.
  explicit ObelonAgentSettings(UtcClock utc_clock = nullptr);
  ~ObelonAgentSettings() override;
  ObelonAgentSettings(const ObelonAgentSettings&) = delete;
  ObelonAgentSettings& operator=(const ObelonAgentSettings&) = delete;

  // ---- reading -----------------------------------------------------------
  // The key's current value: its unexpired local override with the earliest
  // expiration (when allowed), else the stored value, else the built-in
  // default (resolved once and kept); a None result gives `default_value`.
  // A prefix ("qor.Application.Http") gives a mapping of its leaves in
  // catalogue order. Unknown key: PathLookupError; failing resolver:
  // SettingResolutionError; an opaque value (TLS context, duration, bytes):
  // TypeError (read it with get_value).
  Json get(std::string_view path_name, const Json& default_value = nullptr, bool allow_override = true);
  // The same for any value, opaque ones included.
  SettingValue get_value(std::string_view path_name, const SettingValue& default_value = {},
                         bool allow_override = true);
  // The item read: stored value or default, no overrides. In a prefix
  // mapping an opaque child shows as None (read it by its own key), and a
  // child that only another platform's agent can resolve shows as None
  // and stays unresolved.
  SettingValue get_item(std::string_view path_name);
  // The TLS client context of "qor.Application.Ssl.Context".
  std::shared_ptr<const TlsClientContext> get_ssl_context();

  // ---- storing -----------------------------------------------------------
  // Item assignment: stores the value for good (any key, also outside the
  // catalogue), then calls the change hook outside the lock.
  void set(std::string_view path_name, SettingValue value);
  // The store of a value that came from the management server (the settings
  // sync must store through this). A value with a `refusal_reason` is
  // refused with a warning and the old value kept (false returned);
  // otherwise as `set`. The check and the store are one step under the
  // lock, so two stores at once (the server's and an override file's)
  // never both take one free path.
  bool set_from_server(std::string_view path_name, Json value);
  // Why a value that came from outside (the server, an override file) must
  // not be taken for a key; none when it may. Refused are: a false value
  // other than None for "qor.Application.Ssl.Secure" ("Certificate Checks
  // Stay On"); for a path-valued key anything but a path inside the site
  // directories, and a "file://" prefilter destination outside them, a path
  // with a control character included ("Not a Path Inside the Site
  // Directories"); for a filter list of process branch detection anything
  // but a list of texts, or None for a whitelist ("Not a List of Texts").
  // A path (of a path-valued key or a "file://" prefilter destination) that
  // the agent already keeps a file at is refused too ("A Path the Agent
  // Already Uses"): one that is, lies inside or holds a path that another
  // path-valued key or a "file://" destination holds (its stored value, any
  // of its overrides or its default), unless the two keys' defaults stand
  // so to each other already (the debug logs and the exports share one
  // folder by default, so they may share any folder); and one that names
  // a path a part of the agent holds (see `path_register`: it took it from
  // a key's value and still uses it, also after that value has gone, or it
  // keeps a file there under a fixed name: the enrolment record, the
  // start-up log, a local override file, the temporary file of a
  // whole-file write), and a name that a held path or the value keeps
  // beside it (a numbered copy of the log or of a prefilter's file, an
  // update log beside the log, the name a state file is moved aside to).
  // The reason names the holder: "A Path the Agent Already Uses
  // (qor.Application.Log.Path)". A key that no part of the agent reads
  // ("qor.DynamicEventLog.Path") holds nothing. Two "file://" entries of one
  // list are held by each other. A file-valued key's path, and a "file://"
  // path, must end in a name ("Not a Path to a File": a trailing separator
  // or "." names a folder). Paths are compared lexically normal, ignoring
  // case, with the host's links resolved and by file identity. A key's own
  // values and holds are no conflict. A group stored whole is judged member
  // by member.
  std::optional<std::string> refusal_reason(std::string_view path_name, const Json& value) const;
  void set_change_reception_handler(ChangeReceptionHandler handler);

  // The stored values and kept defaults only.
  bool contains(std::string_view path_name) const;
  std::size_t size() const;
  std::vector<std::string> stored_keys() const;

  // ---- local overrides -----------------------------------------------------
  // Adds (expiration, valu) to the key's overrides (an equal pair is held
  // once), cleans expired overrides, then calls the change hook with `valu`
  // outside the lock (also when the clean removed it).
  void affix_local_override(std::string_view path_name, Json valu, ExpirationDateTime expiration);
  // The affix of a value from an override file: a value with a
  // `refusal_reason` is not affixed and the reason returned; otherwise as
  // `affix_local_override`, checked and affixed as one step under the lock.
  std::optional<std::string> affix_local_override_unless_refused(std::string_view path_name, Json valu,
                                                                 ExpirationDateTime expiration);
  // Drops every override that expired before `current_datetime` (default:
  // now) and records that time as the last clean. `get` cleans by itself
  // at most once a minute.
  void clean_local_overrides(std::optional<std::chrono::system_clock::time_point> current_datetime = std::nullopt);
  std::chrono::system_clock::time_point local_overrides_last_clean() const;
  // The overrides held for a key, in the order they were added.
  std::vector<std::pair<ExpirationDateTime, Json>> local_overrides_of(std::string_view path_name) const;

  // ---- value hash ----------------------------------------------------------
  // (hash, json): json is the compact, key-sorted, ASCII-only JSON text of
  // the value; hash its MD5 digest in upper-case hexadecimal. A value with
  // no JSON form raises TypeError "Object of type <type> is not JSON
  // serializable".
  static std::pair<std::string, std::string> get_path_valu_hash_and_json(const SettingValue& path_valu);
  // The pair of the stored value or default (never an override).
  std::pair<std::string, std::string> get_hash(std::string_view path_name);

  // ---- catalogue -----------------------------------------------------------
  // Every key of the catalogue, in catalogue order.
  std::vector<std::string> catalogue_keys() const;
  // Whether the catalogue's default for the key is a file or directory path.
  bool is_path_valued(std::string_view path_name) const;

  // ---- the paths the agent's parts hold --------------------------------------
  // The register the path rule asks. A part that takes a path from a key's
  // value holds it through `hold_path` while it uses it, and lets it go
  // (destroys or releases the hold) when it stops or restarts with another.
  PathRegister& path_register() { return path_register_; }
  // Registers `path`, the logical path a part took from `path_name`'s value,
  // with the shape of that key's files.
  PathRegister::Hold hold_path(std::string_view path_name, std::string path);
  // Test hook: called with the key between the check of a value from
  // outside (set_from_server, affix_local_override_unless_refused) and its
  // store, which the settings lock holds together.
  void set_store_step_hook_for_testing(std::function<void(std::string_view)> hook);

  // Gives a WantsSettings instrument this object.
  void post_register_hook(InstrumentAbstract& instrument) override;
  void give_settings_to(WantsSettings& wants) { wants.settings = this; }

 private:
  void build_resolution_dict();
  void add_default(std::string_view full_key, std::function<SettingValue()> resolver,
                   std::optional<PathShape> path_shape = std::nullopt, bool path_read = true);
  const SettingsNode& get_resolver(const std::vector<std::string>& path_list, std::string_view path_name) const;
  const SettingsNode* find_node(std::string_view path_name) const;
  SettingValue read_item_locked(const std::string& path_name);
  std::optional<Json> override_value_locked(std::string_view path_name) const;
  // The key's default as JSON, without keeping it; none for an opaque value
  // or a default that cannot be resolved here.
  std::optional<Json> default_json_quietly(const std::string& path_name) const;
  // The values a key holds besides its default: its stored value and the
  // value of each of its overrides (the earliest to expire is read first,
  // the others and then the stored value once it is gone).
  std::vector<Json> values_held_locked(const std::string& path_name) const;
  // What the agent's parts hold (the register) and what the other
  // path-valued keys and the prefilter's "file://" destinations name (each
  // value and default), but for `path_name`'s own.
  std::vector<HeldPath> paths_held_by_others(std::string_view path_name) const;
  // The holder of the first of `held` that `path` (a value of `path_name`)
  // meets (see refusal_reason); none when it is free.
  std::optional<std::string> holder_of_path(std::string_view path_name, const std::string& path,
                                            const std::vector<HeldPath>& held) const;
  // The key's path shape (a "file://" destination's for the prefilter's
  // destinations); none for a key of no path.
  std::optional<PathShape> path_shape_of(std::string_view path_name) const;
  // Registers the files the agent keeps under fixed names.
  void hold_fixed_files();
  void affix_locked(const std::string& key, const Json& valu, ExpirationDateTime expiration);
  void clean_locked(std::chrono::system_clock::time_point now);
  void call_change_hook(const std::string& path_name, const SettingValue& valu);
  std::shared_ptr<const TlsClientContext> build_ssl_context();
  std::chrono::system_clock::time_point now() const;

  std::unique_ptr<SettingsNode> resolution_dict_;
  std::vector<std::string> path_valued_keys_;  // as the catalogue adds them
  UtcClock utc_clock_;
  mutable std::recursive_mutex lock_;
  std::map<std::string, SettingValue, std::less<>> stored_;
  ChangeReceptionHandler change_reception_handler_;
  std::map<std::string, std::vector<std::pair<ExpirationDateTime, Json>>, std::less<>> local_overrides_;
  std::chrono::system_clock::time_point local_overrides_last_clean_;
  std::function<void(std::string_view)> store_step_hook_;
  PathRegister path_register_;
  std::vector<PathRegister::Hold> fixed_holds_;
};

// Test hook: the host's logical processor count as the pool-size default
// sees it (std::nullopt restores the real count).
void set_logical_processor_count_for_testing(std::optional<unsigned> count);
// The host's logical processor count as the pool sizes see it; 0 when the
// host cannot tell.
unsigned logical_processor_count_for_settings();

}  // namespace qor

// The diagnostic exporter: while "qor.Exporting.Enabled" is true it writes
// server replies, cue posts, server errors, settings changes, tip sets and
// (for instruments of other platforms) event-log and watcher notifications
// as files into the directory of "qor.Exporting.Path" (a logical host path,
// resolved through host_path like every other). An export never
// disturbs its caller: a failure is logged at the critical level on the
// root logger and appended to "export_exceptions.log" instead of raised.
//
// Ownership: the application builds one exporter with the settings object,
// which must outlive it; instruments that derive from WantsExporter get a
// non-owning pointer through `post_register_hook`. The exporter keeps no
// state and caches no setting: both settings are read at every call.
// Thread-safety: any thread may export at any time. Each record is
// assembled first and appended with one write on an O_APPEND descriptor, so
// records of concurrent callers never mix. Blocking: each export blocks on
// the file system (one directory check, one open, one write, one close).
// Files are created 0600 with O_NOFOLLOW and directories 0700.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/qor_json.hpp"
#include "common/qor_pytext.hpp"
#include "core/qor_PostRegisterHookProvider.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"

namespace qor {

class CueSchema;
class Exporter;
struct ObelonServerResponse;
class TipSet;

// Creates `directory` with its missing parents. Never raises: a failure
// (an existing file there, no permission, none given) is logged at the
// critical level on the root logger and printed to standard output as
// "AttemptCreateDirectory Failed with Exception: <one-line failure>".
void attempt_create_directory(const Json& directory);
inline void attempt_create_directory(const std::string& directory) { attempt_create_directory(Json(directory)); }

// The URL-safe, padded Base64 text of the UTF-8 bytes of `s`.
std::string str_encode_urlsafe_base64(std::string_view s);

// The marker of instruments that want the exporter.
class WantsExporter {
 public:
  virtual ~WantsExporter() = default;
  Exporter* exporter = nullptr;
};

// None for none or empty text; otherwise whether something exists at the
// path (links followed); a path that cannot be examined counts as missing.
std::optional<bool> _path_exists(const Json& p);

class Exporter : public WantsSettings, public PostRegisterHookProvider, public PyObject {
 public:
  static constexpr std::string_view kClassName = "Exporter";

  explicit Exporter(ObelonAgentSettings& settings);

  // "v" or "r": "Exporter[Enabled:..., Path:..., PathExists:...]"; "s" or
  // "": "Exporter"; any other format letter: no text.
  std::optional<std::string> format(std::string_view format_spec) const;
  std::string py_str() const override { return *format("s"); }
  std::string py_repr() const override { return *format("r"); }
  std::string py_type_name() const override { return std::string(kClassName); }

  // Gives a WantsExporter instrument this exporter; nothing else changes.
  void post_register_hook(InstrumentAbstract& instrument) override;

  // Records the failure being handled for the export operation named
  // `method_name` (snake_case). Call only from inside a catch block.
  void _export_exception_data(std::string_view method_name) const;

  // "{ident}.tipset": four header lines, 80 dashes, the indicators as a
  // pretty JSON array. Written through a temporary file, so a failure keeps
  // the previous export.
  void export_tipset(const TipSet& tipset) const;
  // Appends "status :: reason :: body", the posted cue as sorted pretty
  // JSON and an empty line to "internal_server_error_cues.log".
  // `request_body` is the posted bytes (JSON text).
  void export_internal_server_error_cues(const ObelonServerResponse& response_data,
                                         const std::optional<std::string>& request_body) const;
  // Appends the reply's text form and an empty line to
  // "obelon_server_responses.log".
  void export_obelon_server_responses(const ObelonServerResponse& obelon_server_response) const;
  // Appends the old and new value with their hashes around the key centred
  // in tildes to "settings_change.log". The values are UTF-8 JSON bytes.
  void export_settings_change(const std::string& cfg_path, const std::string& old_hash, const std::string& old_valu,
                              const std::string& new_hash, const std::string& new_valu) const;
  // Appends the posted cue (its pretty form, type tag and the reply) to
  // "cue_data.log". A null cue gives "<None>".
  void export_cue_data(const CueSchema* request_body, const std::string& result_description,
                       const std::string& response_body) const;
  void export_cue_data(const std::shared_ptr<const CueSchema>& request_body, const std::string& result_description,
                       const std::string& response_body) const {
    export_cue_data(request_body.get(), result_description, response_body);
  }
  // The same for a cue read back from the backlog (its mapping); none or
  // an empty value gives "<None>".
  void export_cue_data(const Json& request_body, const std::string& result_description,
                       const std::string& response_body) const;
  // Creates "{instrument_name}_{unique_id}/query.txt" once, holding the
  // channel path, a line feed and the query.
  void export_eventlog_subscription(const std::optional<std::string>& instrument_name,
                                    const std::optional<std::string>& unique_id,
                                    const std::optional<std::string>& channel_path,
                                    const std::optional<std::string>& query) const;
  // Writes one event, parsed by the hardened XML reader, in its pretty form
  // as a new "{uuid4}.xml" in the instrument directory.
  void export_eventlog_xml(const std::optional<std::string>& instrument_name,
                           const std::optional<std::string>& unique_id,
                           const std::optional<std::string>& eventlog_xml) const;
  // Appends the UTC time and the one-line representation of the value.
  void export_directory_watcher_notifications(const Json& file_notify_information) const;
  // Appends the UTC time, the instrument name and the state as sorted
  // pretty JSON, then an empty line.
  void export_registry_watcher_notifications(const std::optional<std::string>& instrument_name,
                                             const Json& registry_key_state) const;

  // The pretty form of one XML document (the event files' content).
  static std::string pretty_xml(std::string_view xml);
  // The type tag `export_cue_data` writes: "<class 'qor_CueSchema.CueSchema'>".
  static std::string cue_type_tag(const CueSchema& cue);
  static std::string value_type_tag(const Json& value);

 private:
  // The export frame: the two setting tests, then `body(export_directory)`
  // with every failure captured under `method_name`.
  template <class Body>
  void export_frame(std::string_view method_name, Body&& body) const;
  void write_cue_data(const std::string& dir, const std::string& request_text, const std::string& type_tag,
                      const std::string& result_description, const std::string& response_body) const;
  std::string instrument_directory(const std::string& export_dir, const std::optional<std::string>& instrument_name,
                                   const std::optional<std::string>& unique_id) const;
};

}  // namespace qor

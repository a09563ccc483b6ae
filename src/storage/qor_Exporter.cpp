#include "storage/qor_Exporter.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <utility>
#include <vector>

#include "common/qor_errors.hpp"
#include "common/qor_logging.hpp"
#include "common/qor_logtools.hpp"
#include "common/qor_stringtools.hpp"
#include "common/qor_xmltools.hpp"
#include "core/qor_InstrumentAbstract.hpp"
#include "cues/qor_CueSchema.hpp"
#include "cues/qor_TipSetProviderInstrument.hpp"
#include "platform/qor_PlatformFacts.hpp"
#include "server/qor_ObelonServerExchange.hpp"
#include "storage/qor_storagefiles.hpp"

namespace qor {
namespace {

using storagefiles::join;

std::string none_or(const std::optional<std::string>& value) { return value ? *value : "None"; }

std::string python_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "NoneType";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "int";
    case Json::value_t::number_float:
      return "float";
    case Json::value_t::string:
      return "str";
    case Json::value_t::array:
      return "list";
    case Json::value_t::object:
      return "dict";
    default:
      return "object";
  }
}

// A text argument that may be none: Python fails where it is first used.
const std::string& require_text(const std::optional<std::string>& value, std::string_view what) {
  if (!value) throw TypeError(std::string(what) + " must be str, not NoneType");
  return *value;
}

JsonDumpOptions pretty_options(bool sort_keys) {
  JsonDumpOptions options;
  options.indent = 4;
  options.sort_keys = sort_keys;
  return options;
}

std::string sorted_pretty_json(const Json& value) { return json_dumps(value, pretty_options(true)); }

// bytes.decode("utf-8"), strict.
std::string decode_utf8_strict(const std::string& bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t at = pos;
    const char32_t cp = utf8_next(bytes, pos);
    if (cp >= 0xDC80 && cp <= 0xDCFF && pos == at + 1 && static_cast<unsigned char>(bytes[at]) >= 0x80) {
      char byte[8];
      std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(bytes[at]));
      throw ValueError(std::string("'utf-8' codec can't decode byte ") + byte + " in position " + std::to_string(at) +
                       ": invalid start byte");
    }
  }
  return bytes;
}

// format(text, "~^80"): centred by characters, the odd fill after the text.
std::string centre_in_tildes(const std::string& text) {
  const std::size_t length = py_str_len(text);
  if (length >= 80) return text;
  const std::size_t fill = 80 - length;
  return std::string(fill / 2, '~') + text + std::string(fill - fill / 2, '~');
}

std::string current_datetime() { return format_cue_timestamp(std::chrono::system_clock::now()); }

// The export directory setting holds the logical path; the files live
// under the host root like every other host path of the agent.
Json host_directory(const Json& path) {
  return path.is_string() ? Json(host_path(path.get_ref<const std::string&>())) : path;
}

// ---- the pretty XML form -------------------------------------------------------

void escape_xml_into(std::string& out, std::string_view data) {
  for (const char c : data) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
}

bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// The reader gives "{uri}local" for names in a namespace; the document form
// writes the local name and declares the default namespace where it changes.
std::pair<std::string, std::string> split_name(const std::string& name) {
  if (!name.empty() && name.front() == '{') {
    const std::size_t close = name.find('}');
    if (close != std::string::npos) return {name.substr(1, close - 1), name.substr(close + 1)};
  }
  return {"", name};
}

void print_element(std::string& out, const XmlElement& element, int depth, const std::string& parent_ns) {
  const auto [ns, local] = split_name(element.tag);
  const std::string indent(static_cast<std::size_t>(depth), '\t');
  out += indent;
  out += '<';
  out += local;
  if (ns != parent_ns) {
    out += " xmlns=\"";
    escape_xml_into(out, ns);
    out += '"';
  }
  for (const auto& [name, value] : element.attrs) {
    out += ' ';
    out += split_name(name).second;
    out += "=\"";
    escape_xml_into(out, value);
    out += '"';
  }
  const bool has_text = element.text && !element.text->empty();
  if (element.children.empty()) {
    if (!has_text) {
      out += "/>\n";
      return;
    }
    out += '>';
    escape_xml_into(out, *element.text);
  } else {
    out += ">\n";
    if (has_text && !is_blank(*element.text)) {
      out += indent;
      out += '\t';
      escape_xml_into(out, *element.text);
      out += '\n';
    }
    for (const XmlElement& child : element.children) print_element(out, child, depth + 1, ns);
    out += indent;
  }
  out += "</";
  out += local;
  out += ">\n";
}

}  // namespace

// ---- module functions -----------------------------------------------------------

void attempt_create_directory(const Json& directory) {
  try {
    if (!directory.is_string())
      throw TypeError("stat: path should be string, bytes, os.PathLike or integer, not " + python_type_name(directory));
    storagefiles::make_directories(directory.get_ref<const std::string&>());
  } catch (...) {
    const std::string message = "AttemptCreateDirectory Failed with Exception: " + current_exception_formatted();
    root_logger().log(CRITICAL, message);
    std::fwrite(message.data(), 1, message.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
}

std::string str_encode_urlsafe_base64(std::string_view s) {
  std::string out = lazy_b64encode(s).py_str();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::optional<bool> _path_exists(const Json& p) {
  if (p.is_null() || (p.is_string() && p.get_ref<const std::string&>().empty())) return std::nullopt;
  if (!p.is_string()) return false;
  struct stat st {};
  return ::stat(p.get_ref<const std::string&>().c_str(), &st) == 0;
}

// ---- the exporter object ----------------------------------------------------------

Exporter::Exporter(ObelonAgentSettings& settings) { this->settings = &settings; }

std::optional<std::string> Exporter::format(std::string_view format_spec) const {
  if (format_spec == "v" || format_spec == "r") {
    std::string out(kClassName);
    out += "[Enabled:";
    out += qor::py_str(settings->get("qor.Exporting.Enabled", true));
    out += ", Path:";
    out += qor::py_str(settings->get("qor.Exporting.Path", nullptr));
    out += ", PathExists:";
    const std::optional<bool> exists = _path_exists(host_directory(settings->get("qor.Exporting.Path", nullptr)));
    out += exists ? (*exists ? "True" : "False") : "None";
    out += "]";
    return out;
  }
  if (format_spec == "s" || format_spec.empty()) return std::string(kClassName);
  return std::nullopt;
}

void Exporter::post_register_hook(InstrumentAbstract& instrument) {
  if (auto* wants = dynamic_cast<WantsExporter*>(&instrument)) wants->exporter = this;
}

template <class Body>
void Exporter::export_frame(std::string_view method_name, Body&& body) const {
  if (!py_truthy(settings->get("qor.Exporting.Enabled", true))) return;
  const Json path = settings->get("qor.Exporting.Path", nullptr);
  if (!py_truthy(path)) return;
  // Held in the settings' path register while the export writes there.
  const PathRegister::Hold hold =
      path.is_string() ? settings->hold_path("qor.Exporting.Path", path.get<std::string>()) : PathRegister::Hold();
  try {
    const Json directory = host_directory(path);
    attempt_create_directory(directory);
    if (!path.is_string()) throw TypeError("expected str, bytes or os.PathLike object, not " + python_type_name(path));
    body(directory.get_ref<const std::string&>());
  } catch (...) {
    _export_exception_data(method_name);
  }
}

void Exporter::_export_exception_data(std::string_view method_name) const {
  const std::string record =
      convert_snakecase_to_pascalcase(method_name) + " Failed with Exception: " + current_exception_formatted();
  root_logger().log(CRITICAL, record);
  try {
    const Json directory = host_directory(settings->get("qor.Exporting.Path", nullptr));
    attempt_create_directory(directory);
    if (!directory.is_string()) return;
    storagefiles::append_file(join(directory.get_ref<const std::string&>(), "export_exceptions.log"), record);
  } catch (...) {
    // The critical record above stays the only trace.
  }
}

// ---- server exchange, settings-change and tip-set exports ----------------------------

void Exporter::export_tipset(const TipSet& tipset) const {
  export_frame("export_tipset", [&](const std::string& dir) {
    if (!storagefiles::is_plain_file_name(tipset.ident))
      throw ValueError("tip set identifier is not a plain file name: " + py_str_repr(tipset.ident));
    const std::string file = join(dir, tipset.ident + ".tipset");
    if (!tipset.body) throw TypeError("'NoneType' object is not iterable");
    std::string text;
    text += "Name:        " + tipset.name + "\n";
    text += "Source:      " + none_or(tipset.source) + "\n";
    text += "LastETag:    " + none_or(tipset.etag) + "\n";
    text += "Expiration:  " + (tipset.term ? utc_time_text(*tipset.term) : std::string("None")) + "\n";
    text += std::string(80, '-') + "\n\n";
    text += json_dumps(tipset.body->to_json(), pretty_options(false));
    storagefiles::replace_file(file, file + ".tmp", text);
  });
}

void Exporter::export_internal_server_error_cues(const ObelonServerResponse& response_data,
                                                 const std::optional<std::string>& request_body) const {
  export_frame("export_internal_server_error_cues", [&](const std::string& dir) {
    if (!request_body) throw TypeError("the JSON object must be str, bytes or bytearray, not NoneType");
    Json request_body_obj = json_loads(*request_body);
    // len(obj) == 1 takes obj[0], as the cue's one-element array does.
    switch (request_body_obj.type()) {
      case Json::value_t::array:
        if (request_body_obj.size() == 1) request_body_obj = Json(request_body_obj[0]);
        break;
      case Json::value_t::object:
        if (request_body_obj.size() == 1) throw KeyError("0");
        break;
      case Json::value_t::string:
        break;  // a one-character text is its own element 0
      default:
        throw TypeError("object of type '" + python_type_name(request_body_obj) + "' has no len()");
    }
    std::string record = std::to_string(response_data.response_status) + " :: " + response_data.response_reason +
                         " :: " + (response_data.response_body ? py_bytes_repr(*response_data.response_body) : "None") +
                         "\n";
    record += sorted_pretty_json(request_body_obj);
    record += "\n\n";
    storagefiles::append_file(join(dir, "internal_server_error_cues.log"), record);
  });
}

void Exporter::export_obelon_server_responses(const ObelonServerResponse& obelon_server_response) const {
  export_frame("export_obelon_server_responses", [&](const std::string& dir) {
    storagefiles::append_file(join(dir, "obelon_server_responses.log"), obelon_server_response.text_form() + "\n\n");
  });
}

void Exporter::export_settings_change(const std::string& cfg_path, const std::string& old_hash,
                                      const std::string& old_valu, const std::string& new_hash,
                                      const std::string& new_valu) const {
  export_frame("export_settings_change", [&](const std::string& dir) {
    const std::string decoded_old_valu = decode_utf8_strict(old_valu);
    const std::string separator = centre_in_tildes(cfg_path);
    const std::string decoded_new_valu = decode_utf8_strict(new_valu);
    const std::string record = old_hash + "\n" + decoded_old_valu + "\n" + separator + "\n" + decoded_new_valu + "\n" +
                               new_hash + "\n" + "\n\n";
    storagefiles::append_file(join(dir, "settings_change.log"), record);
  });
}

std::string Exporter::cue_type_tag(const CueSchema& cue) {
  return "<class '" + std::string(cue.module_name()) + "." + std::string(cue.class_name()) + "'>";
}

std::string Exporter::value_type_tag(const Json& value) { return "<class '" + python_type_name(value) + "'>"; }

void Exporter::write_cue_data(const std::string& dir, const std::string& request_text, const std::string& type_tag,
                              const std::string& result_description, const std::string& response_body) const {
  std::string response_text;
  try {
    response_text = sorted_pretty_json(json_loads(response_body));
  } catch (...) {
    // A reply that is not JSON is written in its literal form.
    response_text = py_bytes_repr(response_body);
  }
  std::string record = "RequestBody:\n" + request_text + "\n";
  record += "RequestBodyType(" + type_tag + ")\n";
  record += "ResponseDescription(" + result_description + ")\n";
  record += "ResponseBody:\n" + response_text + "\n";
  record += "\n";
  storagefiles::append_file(join(dir, "cue_data.log"), record);
}

void Exporter::export_cue_data(const CueSchema* request_body, const std::string& result_description,
                               const std::string& response_body) const {
  export_frame("export_cue_data", [&](const std::string& dir) {
    if (request_body == nullptr) {
      write_cue_data(dir, "<None>", "<None>", result_description, response_body);
    } else {
      write_cue_data(dir, request_body->as_json(true), cue_type_tag(*request_body), result_description, response_body);
    }
  });
}

void Exporter::export_cue_data(const Json& request_body, const std::string& result_description,
                               const std::string& response_body) const {
  export_frame("export_cue_data", [&](const std::string& dir) {
    if (!py_truthy(request_body)) {
      write_cue_data(dir, "<None>", "<None>", result_description, response_body);
    } else {
      write_cue_data(dir, sorted_pretty_json(request_body), value_type_tag(request_body), result_description,
                     response_body);
    }
  });
}

// ---- event-log and watcher exports --------------------------------------------------

std::string Exporter::instrument_directory(const std::string& export_dir,
                                           const std::optional<std::string>& instrument_name,
                                           const std::optional<std::string>& unique_id) const {
  const std::string name =
      require_text(instrument_name, "instrument_name") + "_" + require_text(unique_id, "unique_id");
  // Outside text names this directory: it must stay one level below.
  if (!storagefiles::is_plain_file_name(name))
    throw ValueError("instrument directory is not a plain file name: " + py_str_repr(name));
  const std::string dir = join(export_dir, name);
  attempt_create_directory(dir);
  return dir;
}

void Exporter::export_eventlog_subscription(const std::optional<std::string>& instrument_name,
                                            const std::optional<std::string>& unique_id,
                                            const std::optional<std::string>& channel_path,
                                            const std::optional<std::string>& query) const {
  export_frame("export_eventlog_subscription", [&](const std::string& export_dir) {
    const std::string dir = instrument_directory(export_dir, instrument_name, unique_id);
    const std::string text = require_text(channel_path, "channel_path") + "\n" + require_text(query, "query");
    storagefiles::create_new_file(join(dir, "query.txt"), text);
  });
}

std::string Exporter::pretty_xml(std::string_view xml) {
  const XmlElement root = parse_xml_element(xml);
  std::string out = "<?xml version=\"1.0\" ?>\n";
  print_element(out, root, 0, "");
  return out;
}

void Exporter::export_eventlog_xml(const std::optional<std::string>& instrument_name,
                                   const std::optional<std::string>& unique_id,
                                   const std::optional<std::string>& eventlog_xml) const {
  export_frame("export_eventlog_xml", [&](const std::string& export_dir) {
    const std::string dir = instrument_directory(export_dir, instrument_name, unique_id);
    const std::string file = join(dir, new_uuid4() + ".xml");
    // Parsed before the file is created: XML that does not parse leaves none.
    const std::string text = pretty_xml(require_text(eventlog_xml, "eventlog_xml"));
    storagefiles::create_new_file(file, text);
  });
}

void Exporter::export_directory_watcher_notifications(const Json& file_notify_information) const {
  export_frame("export_directory_watcher_notifications", [&](const std::string& dir) {
    const std::string record = current_datetime() + " " + qor::py_repr(file_notify_information) + "\n";
    storagefiles::append_file(join(dir, "directory_watcher_notifications.log"), record);
  });
}

void Exporter::export_registry_watcher_notifications(const std::optional<std::string>& instrument_name,
                                                     const Json& registry_key_state) const {
  export_frame("export_registry_watcher_notifications", [&](const std::string& dir) {
    const std::string when = current_datetime();
    const std::string state = sorted_pretty_json(registry_key_state);
    const std::string record = when + "\n" + require_text(instrument_name, "instrument_name") + "\n" + state + "\n\n";
    storagefiles::append_file(join(dir, "registry_watcher_notifications.log"), record);
  });
}

}  // namespace qor

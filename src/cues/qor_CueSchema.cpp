#include "cues/qor_CueSchema.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <ctime>
#include <exception>

#include "common/qor_errors.hpp"
#include "common/qor_logging.hpp"

namespace qor {

namespace {

// The plain text of a value that is not text: what str() shows.
std::string value_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : py_str(value);
}

std::string piece(std::string_view name, std::string_view value) {
  std::string out;
  out.reserve(name.size() + value.size() + 2);
  out.append(name).append("(").append(value).append(")");
  return out;
}

}  // namespace

std::string new_uuid4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw OSError("RAND_bytes failed to produce a random identifier");
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0F]);
  }
  return out;
}

std::string format_cue_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto us = time_point_cast<microseconds>(when);
  auto secs = time_point_cast<seconds>(us);
  if (secs > us) secs -= seconds(1);  // floor for instants before the epoch
  const long long micros = (us - secs).count();
  const std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[48];
  int len = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (micros != 0) len += std::snprintf(buf + len, sizeof buf - len, ".%06lld", micros);
  std::string out(buf, static_cast<std::size_t>(len));
  out += "+00:00";
  return out;
}

std::string get_cue_timestamp() { return format_cue_timestamp(std::chrono::system_clock::now()); }

std::function<std::string(const Json&)> get_json_encoder_for_cue_schema(bool pretty) {
  JsonDumpOptions options;
  if (pretty) {
    options.indent = 4;
    options.sort_keys = true;
  }
  return [options](const Json& value) { return json_dumps(value, options); };
}

CueSchema::CueSchema(std::string facility_, Json version_, Json data_, std::string timestamp_)
    : id(new_uuid4()),
      timestamp(timestamp_.empty() ? get_cue_timestamp() : std::move(timestamp_)),
      data(std::move(data_)),
      version(std::move(version_)),
      facility(std::move(facility_)) {}

CueSchema::~CueSchema() = default;

std::string_view CueSchema::class_name() const { return "CueSchema"; }
std::string_view CueSchema::module_name() const { return "qor_CueSchema"; }

Json CueSchema::as_dict() const {
  Json out = Json::object();
  out["id"] = id_value ? *id_value : Json(id);
  out["timestamp"] = timestamp_value ? *timestamp_value : Json(timestamp);
  out["data"] = data;
  out["version"] = version;
  out["facility"] = facility_json();
  return out;
}

std::string CueSchema::as_json(bool pretty) const {
  try {
    if (pretty) {
      const auto encode = get_json_encoder_for_cue_schema(true);
      Json list = Json::array();
      list.push_back(as_dict());
      return encode(list);
    }
    // The plain form is the members in order, so it is written here in one
    // buffer, without copying the payload into a new document.
    return json_dumps_composed([this](JsonTextBuilder& out) {
      out.raw("[{\"id\": ");
      if (id_value) out.value(*id_value);
      else out.string(id);
      out.raw(", \"timestamp\": ");
      if (timestamp_value) out.value(*timestamp_value);
      else out.string(timestamp);
      out.raw(", \"data\": ");
      out.value(data);
      out.raw(", \"version\": ");
      out.value(version);
      out.raw(", \"facility\": ");
      if (facility_value) out.value(*facility_value);
      else if (facility_is_none) out.raw("null");
      else out.string(facility);
      out.raw("}]");
    });
  } catch (const std::exception& e) {
    const std::string details = e.what();
    get_logger(class_name())
        .log(DEBUG, "GetJsonCue for %s resulted in Failure with Details(CueFacility:\"%s\", UnexpectedException:\"%s\")",
             class_name(), facility_text(), details);
    throw;
  }
}

std::string CueSchema::as_binary() const { return as_json(false); }

std::size_t CueSchema::data_len() const {
  if (data_text && data.is_object()) return py_str_len(*data_text);
  if (data.is_string()) return py_str_len(data.get_ref<const std::string&>());
  if (data.is_object() || data.is_array()) return data.size();
  return py_str_len(value_text(data));
}

std::string CueSchema::facility_text() const { return facility_is_none ? std::string("None") : facility; }

Json CueSchema::facility_json() const {
  if (facility_value) return *facility_value;
  return facility_is_none ? Json(nullptr) : Json(facility);
}

std::string CueSchema::pieces(const std::string& data_piece) const {
  std::string out;
  out.reserve(160 + data_piece.size());
  out += piece("Id", id);
  out += " and ";
  out += piece("Facility", facility_text());
  out += " and ";
  out += piece("TimeStamp", timestamp);
  out += " and ";
  out += data_piece;
  out += " and ";
  out += piece("Version", value_text(version));
  return out;
}

std::string CueSchema::summary() const { return pieces(piece("DataLen", std::to_string(data_len()))); }

std::string CueSchema::py_str() const {
  std::string out = "<";
  out.append(module_name()).append(".").append(class_name()).append(" with ");
  out += pieces(piece("Data", data_text ? *data_text : value_text(data)));
  out += ">";
  return out;
}

std::string CueSchema::py_repr() const { return py_str(); }

std::shared_ptr<CueSchema> CueSchema::from_dict(const Json& mapping) {
  if (!mapping.is_object()) throw TypeError("CueSchema.from_dict needs a mapping, not " + std::string(mapping.type_name()));
  const auto get = [&mapping](const char* key) -> Json {
    const auto it = mapping.find(key);
    return it == mapping.end() ? Json(nullptr) : *it;
  };
  // An id or timestamp that is empty, zero or null is made afresh. Values
  // that are not text are kept as they are; the text members hold their
  // str() form for the log lines.
  const Json facility = get("facility");
  const Json timestamp = get("timestamp");
  const Json id = get("id");
  auto cue = std::make_shared<CueSchema>(facility.is_null() ? std::string() : value_text(facility), get("version"),
                                         get("data"), py_truthy(timestamp) ? value_text(timestamp) : std::string());
  cue->facility_is_none = facility.is_null();
  if (!facility.is_null() && !facility.is_string()) cue->facility_value = facility;
  if (py_truthy(timestamp) && !timestamp.is_string()) cue->timestamp_value = timestamp;
  if (py_truthy(id)) {
    cue->id = value_text(id);
    if (!id.is_string()) cue->id_value = id;
  }
  return cue;
}

}  // namespace qor

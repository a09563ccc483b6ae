// The cue: the one record in which every instrument reports an event or a
// status, and the exact JSON text in which it leaves the agent.
//
// A cue is built on the producer's thread and only read afterwards (sender,
// delivery, spool), so it carries no lock: treat it as immutable once it is
// queued. Cues travel as `CuePtr` (shared_ptr<const CueSchema>) so a derived
// kind (SettingsChangeCueSchema) keeps its type and text form through queues.
// Serialising keeps no shared state and never blocks; calls on several
// threads are independent.
//
// Payloads are `Json` values. Record data, a plain record (anything with
// `as_dict()`) or a list of records, is turned into its JSON form when the
// cue is built, so a record serialises as an object of its fields in
// declaration order. The records' own text form is kept beside the data:
// the cue's text form shows it, and for one record `summary` reports its
// length (for a list, the number of records).
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/qor_json.hpp"
#include "common/qor_pytext.hpp"

namespace qor {

class CueSchema;

namespace cue_detail {
template <class T>
concept RecordPayload = requires(const T& r) {
  { r.as_dict() } -> std::convertible_to<Json>;
};
template <class T>
struct is_record_list : std::false_type {};
template <class R>
struct is_record_list<std::vector<R>> : std::bool_constant<RecordPayload<R>> {};
// What a cue takes as record data: one record, or a list of records.
template <class T>
concept RecordData = (RecordPayload<T> && !std::is_convertible_v<const T&, Json>) || is_record_list<T>::value;

// The text form of a record whose class has one (str(), or repr() as an
// element of a list, as Python shows a list); none otherwise.
template <class T>
std::optional<std::string> record_text(const T& record, bool as_element) {
  if constexpr (std::is_base_of_v<PyObject, T>) {
    const PyObject& object = record;
    return as_element ? object.py_repr() : object.py_str();
  } else if constexpr (requires { record.py_repr(); record.py_str(); }) {
    return std::string(as_element ? record.py_repr() : record.py_str());
  } else {
    return std::nullopt;
  }
}

template <class T>
Json record_data_json(const T& data) {
  if constexpr (is_record_list<T>::value) {
    Json list = Json::array();
    for (const auto& record : data) list.push_back(record.as_dict());
    return list;
  } else {
    return Json(data.as_dict());
  }
}

// "[<first>, <second>]" for a list; none when a record has no text form.
template <class T>
std::optional<std::string> record_data_text(const T& data) {
  if constexpr (is_record_list<T>::value) {
    std::string text = "[";
    for (const auto& record : data) {
      std::optional<std::string> element = record_text(record, true);
      if (!element) return std::nullopt;
      if (text.size() > 1) text += ", ";
      text += *element;
    }
    return text + "]";
  } else {
    return record_text(data, false);
  }
}
}  // namespace cue_detail

class CueSchema : public PyObject {
 public:
  // Arguments in the constructor's order: facility, version, data, timestamp
  // (empty -> now). A fresh random version-4 identifier is drawn.
  CueSchema(std::string facility, Json version, Json data, std::string timestamp = "");
  // Record data: stored in its JSON form (field order kept), with the
  // records' text form beside it for the text form and, for one record,
  // `summary`'s length.
  template <cue_detail::RecordData R>
  CueSchema(std::string facility, Json version, const R& record_data, std::string timestamp = "")
      : CueSchema(std::move(facility), std::move(version), cue_detail::record_data_json(record_data),
                  std::move(timestamp)) {
    data_text = cue_detail::record_data_text(record_data);
  }
  CueSchema(const CueSchema&) = default;
  CueSchema& operator=(const CueSchema&) = default;
  virtual ~CueSchema();

  // Attributes in assignment order, which is also the JSON member order.
  std::string id;  // random UUID v4, canonical lower-case 36 chars
  std::string timestamp;
  Json data;
  Json version;  // integer, or null
  std::string facility;
  // When the payload came from record data: the records' text form, which
  // the cue's text form shows instead of the JSON value's. For one record
  // (a mapping) `summary` reports its length instead of the entry count.
  std::optional<std::string> data_text;
  // Set by from_dict when the mapping held no facility: written as null.
  bool facility_is_none = false;
  // Set by from_dict when the mapping held an "id", "timestamp" or
  // "facility" that is not text: the value is kept as it was and written
  // back unchanged (the text members then hold its str() form).
  std::optional<Json> id_value;
  std::optional<Json> timestamp_value;
  std::optional<Json> facility_value;

  // "CueSchema"; subclasses override (loggers and the text form use it).
  virtual std::string_view class_name() const;
  // The module that defines the class, shown in the text form.
  virtual std::string_view module_name() const;

  // "Id(..) and Facility(..) and TimeStamp(..) and DataLen(..) and Version(..)"
  std::string summary() const;
  // The cue's JSON text: a one-element array. Plain: one line, ", "/": ",
  // insertion order. Pretty: indent 4, keys sorted. Pure ASCII either way.
  // On failure logs one debug line on the logger named class_name() and
  // rethrows.
  std::string as_json(bool pretty = false) const;
  // The bytes of the plain form.
  std::string as_binary() const;
  // The cue's JSON object (no array around it).
  Json as_dict() const;
  // The "facility" member: the text, null, or the value from_dict kept.
  Json facility_json() const;
  // What summary's DataLen shows: characters of a text, entries of a
  // mapping or list, else characters of the payload's printable text.
  std::size_t data_len() const;
  // The facility as the text forms show it ("None" when absent).
  std::string facility_text() const;

  // A plain CueSchema from a parsed mapping; absent keys give null, an
  // absent/empty "timestamp" gives now, a truthy "id" replaces the fresh one
  // (a non-text id is kept as its JSON text). A non-object raises TypeError.
  static std::shared_ptr<CueSchema> from_dict(const Json& data);

  // "<qor_CueSchema.CueSchema with Id(..) and Facility(..) and ...>"
  std::string py_str() const override;
  std::string py_repr() const override;

 private:
  // "Id(..) and Facility(..) and TimeStamp(..) and <data_piece> and Version(..)"
  std::string pieces(const std::string& data_piece) const;
};

using CuePtr = std::shared_ptr<const CueSchema>;

// Now in UTC: "2021-06-01T12:00:00.250000+00:00", the fraction left out
// when the microsecond count is zero.
std::string get_cue_timestamp();
// The same text for a given instant (microsecond resolution).
std::string format_cue_timestamp(std::chrono::system_clock::time_point when);
// A new random version-4 UUID in canonical lower-case text (OpenSSL RAND_bytes).
std::string new_uuid4();

// Serialises any value in the cue's plain or pretty form.
std::function<std::string(const Json&)> get_json_encoder_for_cue_schema(bool pretty = false);

}  // namespace qor
